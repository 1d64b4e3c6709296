"""Shared fixtures of the binding's tests (see qeltble_testing)."""

import os
import sys

import pytest

import qeltble_testing


@pytest.fixture(scope="session")
def stub_directory(tmp_path_factory):
    return str(tmp_path_factory.mktemp("stubs"))


@pytest.fixture(scope="session")
def build_stub(stub_directory):
    """Builds a stand-in library: build_stub("STUB_WITHOUT_SEND_FRAME", name=...)."""
    def build(*defines, name):
        return qeltble_testing.build_stub(stub_directory, *defines, name=name)
    return build


@pytest.fixture
def unraisable(monkeypatch):
    """The reports that reach sys.unraisablehook during the test."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda report: reports.append((report.exc_type, report.exc_value)))
    return reports


# Each folder loads a different library into the binding (the binding loads
# one per process), so one pytest process runs one folder.
_FOLDERS = ("binding", "sim", "install")


def pytest_configure(config):
    here = os.path.dirname(os.path.abspath(__file__))
    chosen = set()
    for argument in config.args:
        path = os.path.abspath(argument.split("::")[0])
        for folder in _FOLDERS:
            folder_path = os.path.join(here, folder)
            if path == folder_path or path.startswith(folder_path + os.sep) or (
                    folder_path.startswith(path + os.sep)):
                chosen.add(folder)
    if len(chosen) > 1:
        raise pytest.UsageError(
            "run the folders of tests/python one per pytest process (" +
            ", ".join(sorted(chosen)) + " were given): each loads its own library")
