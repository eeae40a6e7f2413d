"""The Pythonic layer on the real library: the dummy device in-process and through haphost."""
import pytest

import zandrel
from conftest import open_when_listening


@pytest.mark.parametrize("arrays", ["list", "numpy"])
def test_open_read_and_close_in_process(devices, arrays):
    if arrays == "numpy":
        numpy = pytest.importorskip("numpy")
    with zandrel.open("Dummy", devices=devices, arrays=arrays) as dev:
        assert (dev.axes, dev.info.valuators, dev.info.toggles) == (3, 1, 10)
        assert dev.info.axis_max_force == [2, 2, 2, 0]
        assert dev.units is zandrel.METRIC
        dev.units = zandrel.NORMALIZED
        assert dev.units is zandrel.NORMALIZED
        assert dev.info.axis_max_force == [1, 1, 1, 0]  # the description follows
        readings = [dev.positions(), dev.velocities(), dev.accelerations(), dev.forces()]
        readings += [dev.valuators(), *dev.toggles()]
        assert [len(r) for r in readings] == [3, 3, 3, 3, 1, 10, 10]
        for r in readings:
            assert isinstance(r, numpy.ndarray if arrays == "numpy" else list)
        assert dev.time_stats().times_hit >= 0
    assert dev.closed
    with pytest.raises(ValueError, match="closed"):
        dev.positions()


def test_open_command_and_close_through_haphost(devices, haphost):
    for _ in range(2):  # the host serves the next client after the first leaves
        with open_when_listening("DummyTcp", devices) as dev:
            assert dev.setup_data("Units") == "0"  # not what the last client chose
            dev.put_force([0.5, -0.5, 1.0])
            dev.drive(3)
            assert dev.forces() == [0.5, -0.5, 1.0]
            dev.units = zandrel.NORMALIZED
        assert dev.final_forces == [0, 0, 0]
    assert haphost.poll() is None


def force_after(dev, clock, dt):
    """Axis 0's force after dt: a started control first pushes in the tick after its start."""
    clock.tick(dev, dt - 0.001)
    clock.tick(dev)
    return dev.forces()[0]


# (builder, arguments, then (seconds to step, force on axis 0 after the step) in turn)
EFFECTS = [
    ("constant_force", ([0.5, 0, 0],), [(0.002, 0.5), (1.0, 0.5)]),
    ("spring", ([0.1, 0, 0], 2), [(0.002, 0.2)]),  # the dummy rests at 0: -2 x (0 - 0.1)
    ("impulse", ([1, 0, 0], 1.0), [(0.5, 1.0), (0.25, 1.0), (0.5, 0)]),
    ("vibration", ([1, 0, 0], 10), [(0.0125, 1), (0.025, 1), (0.025, 0), (0.025, 0),
                                    (0.025, -1), (0.025, -1), (0.025, 0)]),
    ("put_force", ([0.25, 0, 0], 0.5), [(0.25, 0.25), (0.5, 0)]),
]


@pytest.mark.parametrize("builder,arguments,steps", EFFECTS, ids=[e[0] for e in EFFECTS])
def test_effect_force_read_back_on_the_application_clock(stepped, clock, builder, arguments,
                                                         steps):
    effect = getattr(stepped, builder)(*arguments)
    for dt, expected in steps:
        assert force_after(stepped, clock, dt) == pytest.approx(expected, abs=1e-6)
    effect.remove()
    assert effect.handle is None


def test_effect_pause_stop_start_and_update(stepped, clock):
    e = stepped.impulse([1, 0, 0], 1.0)
    assert force_after(stepped, clock, 0.75) == pytest.approx(1.0)
    e.pause()
    assert force_after(stepped, clock, 5.0) == 0
    e.start()  # a quarter second left
    assert force_after(stepped, clock, 0.125) == pytest.approx(1.0)
    assert force_after(stepped, clock, 0.25) == 0
    e.start()
    e.stop()
    assert force_after(stepped, clock, 0.002) == 0
    assert e.update([0.5, 0, 0], 1.0) is e
    assert force_after(stepped, clock, 0.002) == pytest.approx(0.5)


def test_composite_effect_plays_stops_and_goes(stepped, clock):
    wall = stepped.direction_force(90, 0.5, 0.1)  # along axis 0, half the 2 N maximum

    def settled():
        for _ in range(2):  # the network's stages pass the force on tick by tick
            clock.tick(stepped, 0.01)
        return stepped.forces()[0]

    assert settled() == pytest.approx(1.0)
    wall.stop()
    assert settled() == 0
    wall.start()
    assert settled() == pytest.approx(1.0)
    wall.remove()
    assert settled() == 0
    with pytest.raises(ValueError, match="removed"):
        wall.start()


def test_control_access_instantiate_poke_peek_link(stepped, clock):
    c = stepped.instantiate("wFOR")
    assert c.type_code == "wFOR"
    # The time control of the start holds the lowest slot; a second control takes the next one.
    second = stepped.instantiate("wFOR")
    assert second.index == c.index + 1
    second.remove()
    with pytest.raises(ValueError, match="removed"):
        second.index
    stepped.poke_many([(c, "desForce", [0.25, 0, 0], "f"), (c, "Time", [-1] * 3, "f")])
    c.poke("active", 1, "h")
    c.start()
    stepped.link(c, "desForce2", None, "TIME")
    clock.tick(stepped, 0.25)
    clock.tick(stepped)
    desired, active = stepped.peek_many([(c, "desForce", "f"), (c, "active", "h")])
    assert desired == pytest.approx([0.25, clock.now, 0]) and active == [1]
    assert stepped.forces()[0] == pytest.approx(0.25)
    with pytest.raises(ValueError, match="12 bytes, 8 given"):
        c.poke("desForce", [1, 2])
    stepped.unlink(c, "desForce2")
    c.remove()
    assert c.handle is None


ERRORS = [  # (what fails, number, first message, trail)
    (lambda dev: dev.peek(dev.instantiate("wFOR"), "nosuch"), 12517,
     "ZDC_Peek(Invalid param name 'nosuch')", ("CNTR_Peek",)),
    (lambda dev: dev.instantiate("NOPE"), 3500,
     "Packet_Instantiate(Invalid Control type NOPE) Read1Packet(Packet_Instantiate failed)",
     ("ZDC_GetPacket", "ZDC_Instantiate", "CNTR_InstControl")),
    (lambda dev: dev.home(7), 12529, "HAP_Home(Invalid axis number 7)", ("HAP_Home",)),
]


@pytest.mark.parametrize("fail,number,message,trail", ERRORS, ids=["client", "server", "argument"])
def test_a_failed_call_raises_its_number_and_trail(devices, fail, number, message, trail):
    with zandrel.open("Dummy", devices=devices) as dev:
        with pytest.raises(zandrel.Error) as raised:
            fail(dev)
    e = raised.value
    assert (e.number, e.message, e.trail) == (number, message, trail)
    assert e.description.startswith(message)


def test_open_refuses_an_unknown_device(devices):
    with pytest.raises(zandrel.Error) as raised:
        zandrel.open("Nowhere", devices=devices)
    assert raised.value.number == 12008
    assert raised.value.message == "HAP_Open(Device Name 'Nowhere' not found)"


def test_leaving_the_block_by_an_exception_zeroes_the_forces(devices, clock):
    with pytest.raises(RuntimeError, match="experiment failed"):
        with zandrel.open("Dummy", devices=devices, arrays="list") as dev:
            clock.tick(dev)
            dev.put_force([0.5, 0.5, 0.5])
            dev.spring([0.1, 0, 0], 2)
            dev.vibro_kick(0.5, 0, 0.5)
            clock.tick(dev)
            clock.tick(dev)
            assert dev.forces() == pytest.approx([0.7, 0.5, 0.5])
            clock.now += 0.001  # time goes on while the block fails
            raise RuntimeError("experiment failed")
    assert dev.closed
    assert dev.final_forces == [0, 0, 0]
