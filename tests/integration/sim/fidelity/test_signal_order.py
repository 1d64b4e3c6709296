"""The two orders of a first connection's signals: usually the GATT objects
are announced before ServicesResolved becomes true, but real BlueZ at times
signals ServicesResolved first. Either way the objects are in the tree once
ServicesResolved is true, so a client that reads the tree then finds them.
(Bleak 0.20 builds its services from the signals it has seen when
ServicesResolved comes, and so finds none in the second order, as it does
against real BlueZ.)"""

import pytest

from plain_client import DEVICE, device_path

SERIAL = "AB-1234.56.78"
SAMPLES = "b5211406-449f-4ba0-a651-b887924b81e8"


def first_connection(client, simulated_bluez):
    """Connects; returns the order of ServicesResolved among the GATT
    objects' InterfacesAdded, and the characteristics in the tree when
    ServicesResolved was first seen true."""
    path = device_path(simulated_bluez, SERIAL)
    client.call(path, DEVICE, "Connect")
    assert client.wait_for(lambda: client.changes(path, "ServicesResolved"))
    seen = client.characteristics(path)
    client.pump(0.2)
    order = []
    for event in client.events:
        if event.kind != "signal":
            continue
        if event.member == "InterfacesAdded" and str(event.args[0]).startswith(path + "/"):
            order.append("object")
        elif event.member == "PropertiesChanged" and event.path == path and \
                "ServicesResolved" in event.args[1]:
            order.append("resolved")
    return order, seen


OPTIONS = ["--no-default-devices", "--scan-interval-ms", "100", "--amplifier", SERIAL,
           "--set", "remembered=yes"]


@pytest.mark.parametrize("resolved_first", [
    pytest.param(False, marks=pytest.mark.sim_options(*OPTIONS)),
    pytest.param(True, marks=pytest.mark.sim_options(*OPTIONS, "--services-resolved-first")),
])
def test_objects_are_in_the_tree_when_services_are_resolved(simulated_bluez, client,
                                                           resolved_first):
    order, seen = first_connection(client, simulated_bluez)
    assert order.count("resolved") == 1
    assert order.index("resolved") == (0 if resolved_first else len(order) - 1)
    assert SAMPLES in seen
