"""The native side of the package: ``libpath`` finds the library file and
``qelt_ble_wrapper`` is the compiled binding."""
