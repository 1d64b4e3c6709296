"""Prints the folder, relative to an install prefix, in which this
interpreter looks for the packages of that prefix: lib/python3.X/dist-packages
on Debian and its derivatives (found for /usr and /usr/local alike), else the
interpreter's own site-packages layout."""

import sys
import sysconfig

version = f"{sys.version_info.major}.{sys.version_info.minor}"
if "deb_system" in sysconfig.get_scheme_names():
    print(f"lib/python{version}/dist-packages")
else:
    path = sysconfig.get_path("platlib", "posix_prefix", vars={"base": "", "platbase": ""})
    print(path.lstrip("/"))
