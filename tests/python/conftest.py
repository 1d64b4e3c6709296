"""Shared fixtures of the binding's tests (see qeltble_testing)."""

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
