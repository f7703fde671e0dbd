#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus of the message and provider decoders. The
seeds are built from docs/binary-message.md and docs/data-packets.md alone, so
this script doubles as a check that the documents are enough to write a
client. (The sheet reader's seeds are .xls files: the test sheets and the
templates, see README.md.)"""
import os, struct, uuid

here = os.path.dirname(os.path.abspath(__file__))

def name(s):
    b = s.encode('utf-8'); return bytes([len(b)]) + b

def header(kind, msg, iface='HTTPChatService', client=None):
    cid = (client or uuid.UUID('2e6b5b8a-1c7c-4c4c-9b43-6c2b0e0c1a11')).bytes
    return b'NVXB' + bytes([1, kind]) + b'\0\0' + cid + name('HTTPChatLibrary') + name(iface) + name(msg)

def w(s): b = s.encode('utf-16-le'); return b'\x01' + struct.pack('<I', len(b)) + b
def a(s): return b'\x02' + struct.pack('<I', len(s)) + s
def i32(v): return b'\x03' + struct.pack('<i', v)
def i64(v): return b'\x04' + struct.pack('<q', v)
def boolean(v): return b'\x05' + bytes([1 if v else 0])
def dt(v): return b'\x06' + struct.pack('<d', v)
def binary(v): return b'\x07\x00' if v is None else b'\x07\x01' + struct.pack('<I', len(v)) + v
def struct_(fields): return b'\x08\x00' if fields is None else b'\x08\x01' + b''.join(fields)
def array(items): return b'\x09\x00' if items is None else b'\x09\x01' + struct.pack('<I', len(items)) + b''.join(items)
def user(uid, sid, t): return struct_([w(t), w(sid), w(uid)])          # alphabetical: logintime, SessionID, UserID
def delta(prov, d): return struct_([binary(d), a(prov)])               # alphabetical: Delta, ProviderName

REQ, RESP, EXC, EVT = 1, 2, 3, 4
bins = {
    'sum': header(REQ, 'Sum') + i32(2) + i32(3),
    'sum_response': header(RESP, 'SumResponse') + i32(5),
    'login': header(REQ, 'Login') + w('坐席01'),
    'userlogin_response': header(RESP, 'UserloginResponse') + boolean(True) + b''.join(a(x) for x in [b'801', b'9', b'0', b'10.0.0.8', b'138', b'admin']),
    'logged_users_response': header(RESP, 'GetLoggedUsersResponse') + array([user('agent', '{2E6B5B8A-1C7C-4C4C-9B43-6C2B0E0C1A11}', '2024-01-01 08:00:00'), struct_(None)]),
    'server_time_response': header(RESP, 'GetServerTimeResponse') + dt(45000.5),
    'apply_updatess': header(REQ, 'ApplyUpdatess') + array([delta(b'prov', b'\x00\x01'), delta(b'', None)]),
    'update_data_absent': header(REQ, 'UpdateData') + binary(None),
    'select_data': header(REQ, 'SelectData') + i32(10) + i32(1) + b''.join(a(x) for x in [b'*', b'select', b'from t', b'', b'id']),
    'uploadchunk': header(REQ, 'uploadchunk') + boolean(True) + w('dir') + w('f.wav') + binary(b'RIFF'),
    'uploadfinished': header(REQ, 'uploadfinished') + w('f.wav') + i64(5000000000) + w('dir'),
    'exception': header(EXC, 'Updata') + w('EDatabaseError') + w('no such table'),
    'event_login': header(EVT, 'OnLogin', 'HTTPChatEvents', uuid.UUID(int=0)) + user('agent', '{X}', 't'),
    'event_shutdown': header(EVT, 'OnSystemShutdown', 'HTTPChatServerEvents', uuid.UUID(int=0)) + i32(5) + w('服务器重启动\r请重启客户端！！'),
    'lying_array_count': header(REQ, 'ApplyUpdatess') + b'\x09\x01\xff\xff\xff\x7f\x08\x00',
    'lying_text_length': header(REQ, 'Login') + b'\x01\xff\xff\xff\xff',
}
ev = header(EVT, 'OnLogout', 'HTTPChatEvents', uuid.UUID(int=0)) + w('agent')
bins['events_data_response'] = header(RESP, 'GetEventsDataResponse') + i32(1) + binary(struct.pack('<I', 1) + struct.pack('<I', len(ev)) + ev)

env = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
       'xmlns:t="urn:HTTPChatLibrary">{h}<s:Body>{b}</s:Body></s:Envelope>')
hdr = '<s:Header><t:ROClientIDHeader><t:ID>{2E6B5B8A-1C7C-4C4C-9B43-6C2B0E0C1A11}</t:ID></t:ROClientIDHeader></s:Header>'
soaps = {
    'sum_reordered': env.format(h='', b='<t:Sum><t:B>3</t:B><t:A>2</t:A></t:Sum>'),
    'login_header': env.format(h=hdr, b='<t:Login><t:aUserID>坐席01</t:aUserID></t:Login>'),
    'download_omitted': env.format(h='', b='<DownloadFilePart><PartNo>1</PartNo><Filename>f</Filename></DownloadFilePart>'),
    'apply_updatess': env.format(h='', b='<ApplyUpdatess><ADeltaArray><DeltatoApply><ProviderName>p</ProviderName><Delta>AAE=</Delta></DeltatoApply>'
                                 '<DeltatoApply xsi:nil="true" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/></ADeltaArray></ApplyUpdatess>'),
    'uploadfinished': env.format(h='', b='<uploadfinished><filename>a&amp;b</filename><filesize>5000000000</filesize><filedir><![CDATA[d]]></filedir></uploadfinished>'),
    'fault': env.format(h='', b='<s:Fault><faultcode>s:Server</faultcode><faultstring>x</faultstring><detail><Exception><ClassName>E</ClassName></Exception></detail></s:Fault>'),
    'logged_users_response': env.format(h=hdr, b='<GetLoggedUsersResponse><Result><TUserInfo><UserID>a</UserID><SessionID>s</SessionID><logintime>t</logintime></TUserInfo></Result></GetLoggedUsersResponse>'),
    'server_time_response': env.format(h='', b='<GetServerTimeResponse><Result>2024-05-17T13:45:30.250+02:00</Result></GetServerTimeResponse>'),
    'doctype': '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "b">]><x>&a;</x>',
}
# docs/data-packets.md: variants (section 1) and packets (sections 2-5).
def u8(v): return struct.pack('<B', v)
def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def s32(v): return struct.pack('<i', v)
def text(s): b = s.encode('utf-8'); return u32(len(b)) + b
BOOL, INT, BIGINT, FLOAT, STRING, DATETIME, BLOB = 1, 2, 3, 4, 5, 6, 7
def field(name, ftype, size=0, flags=0): return text(name) + u8(ftype) + s32(size) + u8(flags)
def value(ftype, v):
    if ftype == BOOL: return u8(1 if v else 0)
    if ftype == INT: return s32(v)
    if ftype == BIGINT: return struct.pack('<q', v)
    if ftype in (FLOAT, DATETIME): return struct.pack('<d', v)
    if ftype == STRING: return text(v)
    return u32(len(v)) + v
NULL, UNASSIGNED = object(), object()
def cells(types, vals):
    out = b''
    for t, v in zip(types, vals):
        out += u8(0) if v is NULL else u8(2) if v is UNASSIGNED else u8(1) + value(t, v)
    return out
def packet(kind, table, fields, rows):
    return b'NVDP' + u8(1) + u8(kind) + u16(0) + text(table) + u16(len(fields)) + b''.join(fields) + u32(len(rows)) + b''.join(rows)

task_types = [INT, STRING, BOOL, FLOAT, DATETIME, BLOB, BIGINT]
task_fields = [field('id', INT, 0, 2 | 4), field('callname', STRING, 50), field('done', BOOL),
               field('price', FLOAT), field('credate', DATETIME), field('data', BLOB), field('big', BIGINT, 0, 8)]
row1 = [1, '张三', True, 3.5, 45000.25, b'\x00\x01', 5000000000]
row2 = [2, NULL, False, NULL, NULL, b'', -1]
def drow(change, *parts, error=None):
    head = u8(change)
    if error is not None: head += text(error[0]) + s32(error[1])
    return head + b''.join(cells(task_types, p) for p in parts)
changed = [NULL, 'changed', UNASSIGNED, UNASSIGNED, UNASSIGNED, UNASSIGNED, UNASSIGNED]
inserted = [UNASSIGNED, '李四', UNASSIGNED, 1.0, UNASSIGNED, b'x', UNASSIGNED]
data_packets = {
    'tasks': packet(1, 'calltask', task_fields, [cells(task_types, row1), cells(task_types, row2)]),
    'fields_only': packet(1, '', [field('c', STRING)], []),
    'lying_row_count': packet(1, 't', [field('c', INT)], [])[:-4] + u32(0x7fffffff),
}
deltas = {
    'insert_modify_delete': packet(2, 'calltask', task_fields,
                                   [drow(1, inserted), drow(2, row1, changed), drow(3, row2)]),
    'errors': packet(3, 'calltask', task_fields,
                     [drow(2, row1, changed, error=('Record not found or changed by another user', 0))]),
    'no_table': packet(2, '', [field('aname', STRING, 50, 2)], [u8(3) + cells([STRING], ['agent'])]),
}
def variant(code, payload=b''): return u32(code) + payload
def vtext(s): b = s.encode('utf-16-le'); return s32(len(b) // 2) + b
variants = {
    'empty': variant(0), 'null': variant(1), 'integer': variant(3, s32(-7)),
    'float': variant(5, struct.pack('<d', 2.5)), 'datetime': variant(7, struct.pack('<d', 45000.5)),
    'text': variant(8, vtext('坐席')), 'boolean': variant(11, u16(0xFFFF)),
    'int64': variant(20, struct.pack('<q', 1 << 40)),
    'array': variant(8204, s32(3) + variant(3, s32(1)) + variant(8, vtext('a')) + variant(8204, s32(1) + variant(1))),
    'packet': variant(8209, s32(len(data_packets['tasks'])) + data_packets['tasks']),
    'lying_length': variant(8209, s32(0x7fffffff)),
}
for sub, items in (('data_packet', data_packets), ('delta', deltas), ('variant', variants)):
    d = os.path.join(here, 'corpus', sub)
    os.makedirs(d, exist_ok=True)
    for k, v in items.items():
        with open(os.path.join(d, k + '.bin'), 'wb') as f:
            f.write(v)

for sub, items, ext in (('bin', bins, '.bin'), ('soap', soaps, '.xml')):
    d = os.path.join(here, 'corpus', sub)
    os.makedirs(d, exist_ok=True)
    for k, v in items.items():
        with open(os.path.join(d, k + ext), 'wb') as f:
            f.write(v if isinstance(v, bytes) else v.encode('utf-8'))
