// Compiled in the view of one layer by the layers test: a header the layer
// may use, then one it may not. The first must be found, the second must not.
#include QELTBLE_ALLOWED_HEADER
#include QELTBLE_FORBIDDEN_HEADER
