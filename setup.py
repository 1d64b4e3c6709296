"""Builds the Python package qelt_ble for pip.

The binding qelt_ble.lib.qelt_ble_wrapper is compiled from its Python source
with Cython (the source itself is not installed), and the package carries
its own libqeltble.so.1 in qelt_ble/lib, found there through
qelt_ble/lib/_location.py. The library is built from this source tree with
CMake, or taken from the file QELTBLE_PREBUILT_LIBRARY names (a library
built before, for example by `cmake --build build`).

With Debian's packages and no network:
    pip install --no-build-isolation --no-deps .
"""

import os
import shutil
import subprocess

from Cython.Build import cythonize
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
# Everything pip's build writes stays out of the source tree.
BUILD_BASE = "build-python"
LIBRARY = "libqeltble.so.1"
VERSION = "1.24.2.0"


class BuildPy(build_py):
    """The package's modules without the binding's source, plus the location
    of the library it carries."""

    def find_package_modules(self, package, package_dir):
        modules = super().find_package_modules(package, package_dir)
        return [module for module in modules
                if (module[0], module[1]) != ("qelt_ble.lib", "qelt_ble_wrapper")]

    def run(self):
        super().run()
        location = os.path.join(self.build_lib, "qelt_ble", "lib", "_location.py")
        with open(location, "w", encoding="utf-8") as out:
            out.write("# Written by the package build: the library carried beside this file.\n"
                      f'LIBRARY = "{LIBRARY}"\n')


class BuildExt(build_ext):
    """The binding, and the native library it loads, into the package."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "qelt_ble", "lib", LIBRARY)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(self.native_library(), target)

    def native_library(self):
        prebuilt = os.environ.get("QELTBLE_PREBUILT_LIBRARY")
        if prebuilt:
            return prebuilt
        build = os.path.join(HERE, BUILD_BASE, "cmake")
        subprocess.run(["cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DQELTBLE_BUILD_TESTS=OFF", "-DQELTBLE_BUILD_BENCHMARKS=OFF",
                        "-DQELTBLE_BUILD_SIMULATOR=OFF", "-DQELTBLE_BUILD_EXAMPLES=OFF",
                        "-DQELTBLE_BUILD_PYTHON=OFF"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "qeltble"], check=True)
        return os.path.join(build, "src", LIBRARY)


setup(
    name="qeltble",
    version=VERSION,
    description="Access to wireless EEG amplifiers over Bluetooth Low Energy through BlueZ",
    python_requires=">=3.11",
    install_requires=["numpy"],
    package_dir={"": "src/python"},
    packages=["qelt_ble", "qelt_ble.lib"],
    ext_modules=cythonize(
        [Extension("qelt_ble.lib.qelt_ble_wrapper",
                   ["src/python/qelt_ble/lib/qelt_ble_wrapper.py"])],
        compiler_directives={"language_level": "3"},
        build_dir=os.path.join(BUILD_BASE, "cython"),
        quiet=True),
    cmdclass={"build_py": BuildPy, "build_ext": BuildExt},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
