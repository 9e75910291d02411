"""Ways to make paramiko send what a well-behaved client never would: sealed packets changed
or cut before they leave, bytes encrypted without a MAC, channel data past the window, and
channel opens that do not wait for the answer."""
import threading

from paramiko.channel import Channel
from paramiko.common import cMSG_CHANNEL_DATA, cMSG_CHANNEL_OPEN
from paramiko.message import Message


class Tamper:
    """Changes the bytes of paramiko's next outgoing packets after they are sealed."""

    def __init__(self, t):
        self.t = t
        self.pk = t.packetizer
        self._orig = self.pk.write_all
        self._edits = []
        self.pk.write_all = self._write_all

    def _write_all(self, out):
        if self._edits:
            out = self._edits.pop(0)(out)
        if out is not None:
            self._orig(out)

    def next_packets(self, *edits):
        """Each edit takes the sealed packet (ciphertext and MAC) and gives the bytes to send,
        or None to send nothing."""
        self._edits.extend(edits)

    def send_encrypted(self, plain):
        """Encrypts `plain` as the start of a packet with the live outgoing cipher and sends it
        without a MAC, keeping paramiko's key stream in step (nothing sensible follows)."""
        pk = self.pk
        with pk._Packetizer__write_lock:
            engine = pk._Packetizer__block_engine_out
            out = plain[:4] + engine.update(plain[4:]) if pk._Packetizer__etm_out else engine.update(plain)
            self._orig(out)


def flip_last_byte(out):
    return out[:-1] + bytes([out[-1] ^ 1])


def flip_first_cipher_byte(out):
    """Changes a byte of the encrypted body (after the length in clear of etm)."""
    return out[:8] + bytes([out[8] ^ 0x80]) + out[9:]


def send_channel_data(t, ch, data):
    """CHANNEL_DATA sent past paramiko's own window and packet bookkeeping."""
    m = Message()
    m.add_byte(cMSG_CHANNEL_DATA)
    m.add_int(ch.remote_chanid)
    m.add_string(data)
    t._send_user_message(m)


def open_session_nowait(t, window=2097152, max_packet=32768):
    """Sends a "session" channel open and returns (channel, event) at once; the event is set
    when the server confirms or refuses the channel (refused: channel_refused())."""
    chanid = t._next_channel()
    chan = Channel(chanid)
    event = threading.Event()
    with t.lock:
        t._channels.put(chanid, chan)
        t.channel_events[chanid] = event
        t.channels_seen[chanid] = True
        chan._set_transport(t)
        chan._set_window(window, max_packet)
    m = Message()
    m.add_byte(cMSG_CHANNEL_OPEN)
    m.add_string("session")
    m.add_int(chanid)
    m.add_int(window)
    m.add_int(max_packet)
    t._send_user_message(m)
    return chan, event


def channel_refused(t, chan):
    return t._channels.get(chan.get_id()) is None
