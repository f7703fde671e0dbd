#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus. The binary seeds are built from
docs/binary-message.md alone, so this script doubles as a check that the
document is enough to write a client."""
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
for sub, items, ext in (('bin', bins, '.bin'), ('soap', soaps, '.xml')):
    d = os.path.join(here, 'corpus', sub)
    os.makedirs(d, exist_ok=True)
    for k, v in items.items():
        with open(os.path.join(d, k + ext), 'wb') as f:
            f.write(v if isinstance(v, bytes) else v.encode('utf-8'))
