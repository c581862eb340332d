#!/usr/bin/env python3
"""Snapshot blobs built from the record layouts with struct alone, independent of the C++ codec.

Prints one line per fixture: its name and the blob in hex.
"""
import struct


def u8(v): return struct.pack('<B', v)
def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def i32(v): return struct.pack('<i', v)
def u64(v): return struct.pack('<Q', v)
def i64(v): return struct.pack('<q', v)
def bytes_(b): return u64(len(b)) + b
def text(s): return bytes_(s.encode('utf-8'))
def none(): return u8(0)
def some(b): return u8(1) + b
def boolean(v): return u8(1 if v else 0)
def seq(items): return u64(len(items)) + b''.join(items)
def mapping(entries): return u64(len(entries)) + b''.join(k + v for k, v in entries)


def jid(user, server, agent=0, device=0, integrator=0):
    return text(user) + text(server) + u8(agent) + u16(device) + u16(integrator)


def key_pair(seed):
    return bytes_(bytes([seed]) * 32 + bytes([seed + 1]) * 32)


def protobuf_bytes_field(number, value):
    return bytes([(number << 3) | 2, len(value)]) + value


def device(phone=None, lid=None, account=None, push_name='Me'):
    return b''.join([
        some(phone) if phone else none(),
        some(lid) if lid else none(),
        u32(1234),
        key_pair(1), key_pair(3), key_pair(5),
        u32(7),
        bytes([9]) * 64,
        bytes([10]) * 32,
        some(bytes_(account)) if account is not None else none(),
        text(push_name),
        u32(2), u32(3), u32(4), u64(5),
        none(), some(text('hash')), u32(6),
    ])


def state(dev=None, full=False):
    if not full:
        maps = [u64(0)] * 16
        return b''.join(maps[:6]) + none() + b''.join(maps[6:]) + (some(dev) if dev else none())
    parts = [
        mapping([(text('alice.1'), bytes([0xAA]) * 32)]),                       # identities
        mapping([(text('alice.1'), bytes_(b'session'))]),                       # sessions
        mapping([(u32(7), bytes_(b'pre') + boolean(True))]),                    # prekeys
        mapping([(u32(4294967295), bytes_(b'signed'))]),                        # signed_prekeys
        mapping([(text('group::alice'), bytes_(b'sk'))]),                       # sender_keys
        mapping([(bytes_(b'\x00\x01'), bytes_(b'kd') + bytes_(b'fp') + i64(-3))]),  # sync keys
        some(bytes_(b'\x00\x01')),                                              # latest_sync_key_id
        mapping([(text('regular'), u64(9) + bytes([7]) * 128 + mapping([(text('i'), bytes_(b'v'))]))]),
        mapping([(text('regular') + bytes_(b'imac'), bytes_(b'vmac'))]),        # mutation macs
        mapping([(text('g@g.us'), seq([jid('bob', 's.whatsapp.net', 0, 2, 0)]))]),
        mapping([(text('l1'), text('l1') + text('p1') + i64(1) + i64(2) + text('src'))]),
        mapping([(text('p1'), text('l1'))]),
        mapping([(text('addr') + text('m1'), bytes_(b'base'))]),
        mapping([(text('bob'), text('bob') + seq([u32(5) + none(), u32(6) + some(u32(2))]) + i64(11) + some(text('h')))]),
        mapping([(text('g@g.us'), seq([text('carol')]))]),
        mapping([(text('bob@s.whatsapp.net'), bytes_(b'tok') + i64(-5) + none())]),
        mapping([(text('chat') + text('m2'), bytes_(b'payload') + i64(1700000000))]),
    ]
    return b''.join(parts) + (some(dev) if dev else none())


def snapshot(st, next_device_id=1):
    return st + i32(next_device_id)


PHONE = jid('15550001', 's.whatsapp.net')
LID = jid('9876', 'lid')
IDENTITY = protobuf_bytes_field(1, b'details') + protobuf_bytes_field(4, b'devsig')

fixtures = {
    'empty': snapshot(state()),
    'no_device': snapshot(state(), 3),
    'device_without_ids': snapshot(state(device())),
    'device_phone_only': snapshot(state(device(phone=PHONE))),
    'device_lid_only': snapshot(state(device(lid=LID))),
    'device_identity_only': snapshot(state(device(account=IDENTITY))),
    'device_bad_identity': snapshot(state(device(account=b'\x0a\x09abc'))),
    'full': snapshot(state(device(phone=PHONE, lid=LID, account=IDENTITY), full=True), 7),
    'next_id_zero': snapshot(state(), 0),
    'next_id_negative': snapshot(state(), -5),
    'next_id_seven': snapshot(state(), 7),
}

for name, blob in fixtures.items():
    print(name, blob.hex())
