"""The binding with the real library, against the simulator on a private
bus. The bus and the simulator are started once per test process (the
library keeps one bus connection for scanning for the whole process) and
ended by their PIDs at its end, also when tests fail. Tests add amplifiers
of their own, with serial numbers no other test uses, so that no test sees
another's device. The binding loads the library it finds as always, so
QELTBLE_LIBRARY runs these tests against another library."""

import os
import tempfile

import pytest

import qeltble_testing

# The library may write its log below HOME: a scratch home for this process
# and its children.
_home = tempfile.mkdtemp(prefix="qeltble-home-")
os.environ["HOME"] = _home


@pytest.fixture(scope="session")
def bluez():
    options = ["--scan-interval-ms", "100", "--disconnect-delay-ms", "100"]
    # First connections may signal ServicesResolved before the GATT objects,
    # as real BlueZ at times does; some suites run in both orders.
    if os.environ.get("QELTBLE_TEST_SERVICES_RESOLVED_FIRST") == "1":
        options.append("--services-resolved-first")
    simulated = qeltble_testing.SimulatedBlueZ(options)
    yield simulated
    simulated.close()


@pytest.fixture(scope="session")
def wrapper(bluez):
    from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper
    return QeltBLEWrapper


@pytest.fixture
def opened(wrapper):
    """Opens devices for a test and closes them at its end: opened(serial)."""
    devices = []

    def open_device(serial):
        device = wrapper(serial)
        devices.append(device)
        return device

    yield open_device
    for device in devices:
        device.close()


def pytest_sessionfinish(session, exitstatus):
    qeltble_testing.remove_tree(_home)
