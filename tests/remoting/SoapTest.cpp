// SOAP 1.1 document/literal on the path "SOAP": raw requests for names in any
// order and omitted parameters, faults, the session header, the WSDL, and a
// standard toolkit (python3-zeep) driving the WSDL when it is installed.
#include "TestService.h"

#include "platform/remoting/SoapMessage.h"
#include "platform/remoting/XmlLimits.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <httplib.h>

using namespace remoting;
using namespace testsvc;

namespace {

// Builds a SOAP 1.1 envelope with the t prefix bound to urn:HTTPChatLibrary and inserts the body
// text verbatim, so tests can send elements with or without that prefix. A Header element is
// written only for non-empty header text. The two-argument arg fills %1 and %2 in one pass, so a
// percent sign inside the header cannot be replaced by the body.
QByteArray envelope(const QString &body, const QString &header = {}) {
    return QStringLiteral("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "xmlns:t=\"urn:HTTPChatLibrary\">%1<s:Body>%2</s:Body></s:Envelope>")
        .arg(header.isEmpty() ? QString() : QStringLiteral("<s:Header>%1</s:Header>").arg(header), body)
        .toUtf8();
}

// One POST's outcome. Status stays 0 and body stays empty when no reply arrives. msg is a
// SoapMessage bound to the library and service names, which post() fills by parsing the reply
// body.
struct Answer {
    int status = 0;
    QByteArray body;
    SoapMessage msg{kHTTPChatLibraryName, kHTTPChatServiceName};
};

} // namespace

class Soap : public ServiceFixture {
protected:
    // Sends the raw bytes to /soap with a new client for each call. When the connection fails it
    // returns the default Answer, and its status of 0 makes the tests' status assertions fail with
    // a message instead of dereferencing a null reply.
    Answer post(const QByteArray &request) {
        httplib::Client c("127.0.0.1", port);
        // Turns off Nagle's algorithm so the small request goes out without waiting to be
        // coalesced.
        c.set_tcp_nodelay(true);
        auto r = c.Post("/soap", request.toStdString(), "text/xml; charset=utf-8");
        Answer a;
        if (!r) return a;
        a.status = r->status;
        a.body = QByteArray::fromStdString(r->body);
        // The body is parsed whatever the status, so for a 500 reply the tests can read kind,
        // exceptionClass and exceptionText from msg.
        a.msg.ReadFromStream(a.body);
        return a;
    }
};

// Parameters are matched by element name. B arrives before A and still sums to 42, and the second
// request shows the t prefix is optional.
TEST_F(Soap, ParametersByNameInAnyOrderAndOmittedOnesEmpty) {
    Answer a = post(envelope(QStringLiteral("<t:Sum><t:B>40</t:B><t:A>2</t:A></t:Sum>")));
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_EQ(a.msg.messageName(), QStringLiteral("SumResponse"));
    qint32 result = 0;
    a.msg.ReadInteger(QStringLiteral("Result"), result);
    EXPECT_EQ(result, 42);

    // PartSize is left out. The service records 0 and answers an empty binary, because
    // DownloadFilePart clamps 0 into 0..1 MiB and gets a zero-length result.
    a = post(envelope(QStringLiteral("<DownloadFilePart><PartNo>3</PartNo><Filename>f</Filename></DownloadFilePart>")));
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_EQ(seen().partSize, 0);
    Binary *b = nullptr;
    a.msg.ReadBinary(QStringLiteral("Result"), b);
    // The test takes ownership of the pointer ReadBinary filled, so it is deleted even when the
    // next ASSERT returns early.
    std::unique_ptr<Binary> hold(b);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->size(), 0);

    // Result first, then the Out parameters in definition order.
    a = post(envelope(
        QStringLiteral("<t:Userlogin><t:password>p</t:password><t:username>agent</t:username></t:Userlogin>")));
    // Each tag must start after the previous one. indexOf gives -1 for a missing tag, and that can
    // never be greater than the last position, so a missing tag fails as well.
    const QString text = QString::fromUtf8(a.body);
    const QStringList order{"<Result>", "<lineid>",    "<Calloutadd>", "<Callinadd>",
                            "<IPadd>",  "<Mobileadd>", "<UserType>"};
    // Starting at -1 lets the first tag pass at any position of 0 or more.
    qsizetype last = -1;
    for (const QString &tag : order) {
        const qsizetype at = text.indexOf(tag);
        EXPECT_GT(at, last) << tag.toStdString();
        last = at;
    }
}

// Checks structure field order, array wrapping, date text, base64 binaries and nil array items in
// both directions.
TEST_F(Soap, StructuresInDeclaredOrderDatesAndBinaries) {
    Answer a = post(envelope(QStringLiteral("<GetLoggedUsers/>")));
    const QString text = QString::fromUtf8(a.body);
    const qsizetype u = text.indexOf(QLatin1String("<UserID>")), s = text.indexOf(QLatin1String("<SessionID>")),
                    l = text.indexOf(QLatin1String("<logintime>"));
    // Within a TUserInfo, UserID, SessionID and logintime must appear in that order. u >= 0 makes
    // the check fail when UserID is missing entirely.
    EXPECT_TRUE(u >= 0 && u < s && s < l) << text.toStdString();
    // Array items are written as TUserInfo elements directly inside Result.
    EXPECT_NE(text.indexOf(QLatin1String("<Result><TUserInfo>")), -1);
    TROArray *arr = nullptr;
    // ReadArray rebuilds the array from the type info. Item 1 is the second user the service
    // added, so its UTF-8 id must survive the round trip.
    a.msg.ReadArray(QStringLiteral("Result"), TUserInfoArray::staticTypeInfo(), arr);
    std::unique_ptr<TROArray> hold(arr);
    ASSERT_TRUE(hold);
    EXPECT_EQ(static_cast<TUserInfoArray *>(arr)->ItemAt(1)->UserID(), QString::fromUtf8("坐席2"));

    a = post(envelope(QStringLiteral("<GetServerTime/>")));
    // The fixed server time is written without a zone and with milliseconds.
    EXPECT_NE(a.body.indexOf("<Result>2024-05-17T13:45:30.250</Result>"), -1) << a.body.toStdString();

    a = post(envelope(QStringLiteral("<UpdateData><Delta>AAEC/w==</Delta></UpdateData>")));
    EXPECT_EQ(a.status, 200);
    // The service must see the decoded length, four bytes, not the eight characters of the base64
    // text.
    EXPECT_EQ(seen().deltaSize, 4);
    a = post(envelope(QStringLiteral("<UpdateData/>")));
    // An omitted Delta reaches UpdateData as a null pointer, not as an empty Binary.
    EXPECT_TRUE(seen().deltaWasNull);

    // ApplyUpdatess echoes its array unchanged, because the first ProviderName is not "replace".
    // The reply must keep the first item's fields in order and write the nil item back as a nil
    // element.
    a = post(envelope(
        QStringLiteral("<ApplyUpdatess><ADeltaArray><DeltatoApply><ProviderName>p</ProviderName>"
                       "<Delta>eHl6</Delta></DeltatoApply><DeltatoApply xsi:nil=\"true\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/></ADeltaArray></ApplyUpdatess>")));
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_NE(a.body.indexOf("<DeltatoApply><ProviderName>p</ProviderName><Delta>eHl6</Delta></DeltatoApply>"
                             "<DeltatoApply xsi:nil=\"true\"/>"),
              -1)
        << a.body.toStdString();
}

TEST_F(Soap, SessionHeaderAndFaults) {
    Answer a = post(envelope(QStringLiteral("<Login><aUserID>agent</aUserID></Login>")));
    ASSERT_EQ(a.status, 200);
    // No header was sent, so the server assigns a client id and returns it in the reply; a null id
    // would mean none came back.
    const QUuid assigned = a.msg.ClientID;
    EXPECT_FALSE(assigned.isNull());
    // Login answers the session's address; the identifier that keeps the
    // session is the one the header brought back.
    QString sid;
    a.msg.ReadUnicodeString(QStringLiteral("Result"), sid);
    EXPECT_NE(sid, guidText(assigned));

    auto header = [](const QString &id) {
        return QStringLiteral("<t:ROClientIDHeader><t:ID>%1</t:ID></t:ROClientIDHeader>").arg(id);
    };
    // Sending the assigned id back in ROClientIDHeader reuses the session. The reply carries the
    // same id, and Login returns the same address.
    a = post(envelope(QStringLiteral("<Login><aUserID>again</aUserID></Login>"), header(guidText(assigned))));
    EXPECT_EQ(a.msg.ClientID, assigned);
    QString again;
    a.msg.ReadUnicodeString(QStringLiteral("Result"), again);
    EXPECT_EQ(again, sid);
    // The address sent as an identifier is a session of its own.
    a = post(envelope(QStringLiteral("<Login><aUserID>other</aUserID></Login>"), header(sid)));
    a.msg.ReadUnicodeString(QStringLiteral("Result"), again);
    EXPECT_NE(again, sid);

    // Each body must produce HTTP 500 and a SOAP Server fault whose exception class and text match
    // exactly. The cases are a DatabaseError thrown by Updata, integer, boolean and base64 values
    // that cannot be read, and an unknown operation name.
    struct Case {
        QString body;
        QString cls, text;
    } cases[] = {
        {QStringLiteral("<Updata><Updatasql>fail</Updatasql></Updata>"), QStringLiteral("EDatabaseError"),
         QStringLiteral("no such table: x")},
        {QStringLiteral("<Sum><A>abc</A></Sum>"), QStringLiteral("EROException"),
         QStringLiteral("Error reading parameter A: 'abc' is not a valid integer value")},
        {QStringLiteral("<uploadchunk><isfirst>maybe</isfirst></uploadchunk>"), QStringLiteral("EROException"),
         QStringLiteral("Error reading parameter isfirst: 'maybe' is not a valid boolean value")},
        {QStringLiteral("<UpdateData><Delta>***</Delta></UpdateData>"), QStringLiteral("EROException"),
         QStringLiteral("Error reading parameter Delta: Invalid base64 data")},
        {QStringLiteral("<Whatever/>"), QStringLiteral("EROException"),
         QStringLiteral("Unknown method Whatever for interface HTTPChatService")},
    };
    for (const Case &c : cases) {
        a = post(envelope(c.body));
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.msg.kind(), MessageKind::Exception);
        EXPECT_EQ(a.msg.exceptionClass(), c.cls);
        EXPECT_EQ(a.msg.exceptionText(), c.text);
        EXPECT_NE(a.body.indexOf("<faultcode>soap:Server</faultcode>"), -1);
    }
}

TEST_F(Soap, HostileDocumentsAreRefused) {
    // The document declares entities that expand one another. The test requires only a 500 reply
    // whose text mentions the document type.
    const QByteArray laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><Login>"
        "<aUserID>&b;</aUserID></Login></s:Body></s:Envelope>";
    Answer a = post(laughs);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.msg.exceptionText().contains(QStringLiteral("document type"))) << a.msg.exceptionText().toStdString();

    QByteArray deep;
    // One hundred nested x elements that are never closed, placed inside the Body.
    for (int i = 0; i < 100; ++i) deep += "<x>";
    a = post(envelope(QString::fromLatin1(deep)));
    EXPECT_EQ(a.status, 500);
    // Non-SOAP XML, malformed text and an empty body must each give 500, and the reply must still
    // parse as an exception message.
    for (const QByteArray &junk : {QByteArray("<notsoap/>"), QByteArray("<<<"), QByteArray()}) {
        a = post(junk);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.msg.kind(), MessageKind::Exception);
    }
}

// The refusal comes from the look before the XML parser, whose cost grows with
// the square of the attributes; bench_soap_attributes measures both.
TEST_F(Soap, ElementsWithTooManyAttributesAreRefusedBeforeTheParser) {
    // Builds a Sum call whose start tag carries n attributes named a0 to a(n-1). The Envelope tag
    // carries the two namespace declarations as its own attributes.
    const auto withAttributes = [](int n) {
        QByteArray attrs;
        for (int i = 0; i < n; ++i) attrs += " a" + QByteArray::number(i) + "=\"v\"";
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
               " xmlns:t=\"urn:HTTPChatLibrary\"><s:Body><t:Sum" +
               attrs +
               "><t:A>1</t:A><t:B>2</t:B></t:Sum>"
               "</s:Body></s:Envelope>";
    };
    // One hundred thousand attributes are far beyond the limit, and the refusal text names 64.
    Answer a = post(withAttributes(100000));
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.msg.exceptionText().contains(QStringLiteral("more than 64 attributes")))
        << a.msg.exceptionText().toStdString();
    // Up to the limit an element is read as before.
    a = post(withAttributes(kMaxXmlAttributes - 2)); // with the two namespace declarations
    EXPECT_EQ(a.status, 200) << a.body.toStdString();

    // Only start tags count: not comments, CDATA, quoted values or text.
    QByteArray many;
    // Two hundred x=1 pairs, enough to exceed 64 on a single tag.
    for (int i = 0; i < 200; ++i) many += " x=1";
    // Each row pairs some text with the largest attribute count maxAttributesPerElement must
    // report for any one start tag. An equals sign or a > inside a quoted value starts nothing.
    // Comments and CDATA hide the tags inside them. A processing instruction's pairs are not
    // counted. An unclosed tag with 200 pairs reports 65.
    const struct {
        QByteArray xml;
        int count;
    } cases[] = {
        {"<a b='1' c=\"2\"/>", 2},           {"<a b='x=y' c=\"p=q>r\">t=u</a>", 2},
        {"<!--<a" + many + ">--><a/>", 0},   {"<a><![CDATA[<b" + many + ">]]></a>", 0},
        {"<?pi" + many + "?><a k='1'/>", 1}, {"<a" + many + ">", 65}, // counting stops past the limit
    };
    // left(60) keeps the failure message short when a row carries 200 pairs.
    for (const auto &c : cases) EXPECT_EQ(maxAttributesPerElement(c.xml), c.count) << c.xml.left(60).toStdString();
}

TEST_F(Soap, TheProxyWorksOverSoapToo) {
    auto rs = remoteService(QStringLiteral("SOAP"));
    // Replaces the default BinMessage with a SoapMessage while the channel targets the /SOAP path.
    rs->Message = std::make_shared<SoapMessage>(kHTTPChatLibraryName, kHTTPChatServiceName);
    auto svc = rs->As<IHTTPChatService>();
    EXPECT_EQ(svc->Sum(20, 22), 42);
    EXPECT_EQ(svc->GetServerTime(), QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250)));
    auto users = svc->GetLoggedUsers();
    ASSERT_TRUE(users);
    EXPECT_EQ(users->Count(), 2);
    // ApplyUpdatess takes a reference to a pointer. The proxy replaces the caller's pointer with a
    // newly read array, which the test then owns, so var must no longer point at the local mine.
    DeltaApply mine;
    mine.Add()->setProviderName("p");
    DeltaApply *var = &mine;
    svc->ApplyUpdatess(var);
    std::unique_ptr<DeltaApply> got(var);
    ASSERT_NE(var, &mine);
    EXPECT_EQ(got->ItemAt(0)->ProviderName(), QByteArray("p"));
    EXPECT_FALSE(got->ItemAt(0)->hasDelta()); // none stays none
    EXPECT_EQ(svc->Getrecdir(), QString::fromUtf8("rec/录音"));
    // The DatabaseError thrown by Updata reaches the SOAP client as a kesta::Exception.
    EXPECT_THROW(svc->Updata("fail"), kesta::Exception);
}

TEST_F(Soap, GetAnswersTheWsdl) {
    httplib::Client c("127.0.0.1", port);
    // All three spellings, with or without ?wsdl and in any letter case, must return the same
    // WSDL.
    for (const char *path : {"/SOAP", "/soap?wsdl", "/Soap?WSDL"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/xml; charset=utf-8");
        const QByteArray wsdl = QByteArray::fromStdString(r->body);
        QXmlStreamReader x(wsdl);
        QStringList ops;
        // Collects the name of every wsdl-namespace operation element. Each operation appears once
        // in the port type and once in the binding, so 27 operations give 54 names.
        while (!x.atEnd())
            if (x.readNext() == QXmlStreamReader::StartElement && x.name() == QLatin1String("operation") &&
                x.namespaceUri() == QLatin1String("http://schemas.xmlsoap.org/wsdl/") &&
                x.attributes().hasAttribute(QStringLiteral("name")))
                ops << x.attributes().value(QStringLiteral("name")).toString();
        EXPECT_FALSE(x.hasError()) << x.errorString().toStdString();
        EXPECT_EQ(ops.count(QStringLiteral("Login")), 2); // port type and binding
        EXPECT_EQ(ops.count(QStringLiteral("GetEventsData")), 2);
        EXPECT_EQ(ops.size(), 2 * 27);
        // The service address in the WSDL uses the fixture's port and the /SOAP path.
        EXPECT_NE(wsdl.indexOf(QStringLiteral("location=\"http://127.0.0.1:%1/SOAP\"").arg(port).toUtf8()), -1);
    }
}

TEST_F(Soap, AStandardToolkitCallsEveryOperation) {
    // Skips when importing zeep fails, and that includes python3 being absent, since execute then
    // returns a negative code.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import zeep")}) !=
        0)
        GTEST_SKIP() << "python3-zeep is not installed";
    // QTemporaryDir deletes itself and the script when the test ends.
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("call.py"));
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script calls each operation once and prints one list. Calls without an append add
    // nothing. Adding a call that appends means adding its value at the same place in the expected
    // output.
    f.write(R"PY(
import sys, zeep
c = zeep.Client(sys.argv[1])
def call(op, **kw):
    # The output header (the session's identifier) makes zeep answer header and body.
    r = getattr(c.service, op)(**kw)
    return r['body'] if r is not None else None
out = []
out.append(call('Sum', A=2, B=40)['Result'])
out.append(call('Login', aUserID='agent')['Result'].startswith('{'))
call('Logout')
out.append(call('CheckLoginUser', LoginID='agent')['Result'])
out.append(call('DeleteLoguser', LoginID='x')['Result'])
call('SendMessage', aMessageText='hi', aDestination='')
out.append([u.UserID for u in call('GetLoggedUsers')['Result'].TUserInfo])
out.append(call('GetServerTime')['Result'].isoformat())
r = call('Userlogin', username='agent', password='p')
out.append([r['Result'], r['lineid'], r['UserType']])
out.append(call('CheckConnect', Userid='x')['Result'])
r = call('ApplyUpdatess', ADeltaArray={'DeltatoApply': [{'ProviderName': 'p', 'Delta': b'ab'}]})
out.append([(d.ProviderName, d.Delta) for d in r['ADeltaArray'].DeltatoApply])
call('UpdateData', Delta=b'\x00\x01')
r = call('SelectData', PageSize=10, PageCurren=2, FdName='f', SelectStr='s', FromStr='', WhereStr='', OrderbyStr='')
out.append([r['Result'], r['CountRows'], r['CountPage']])
out.append(call('Updata', Updatasql='ok')['Result'])
out.append(len(call('DownloadFilePart', Filename='f', PartNo=0, PartSize=5)['Result']))
out.append(call('Getfilesizess', Filename='f')['Result'])
out.append(call('GetCityinfo', sqlstr='q')['Result'])
out.append(call('GetRecFile', Ext='1', Phone='2', Calldate='3')['Result'])
out.append(call('MobileCall', MobileNumber='1', CallNumber='2', Calltype='3')['Result'])
call('uploadchunk', isfirst=True, filedir='d', filename='f', filedata=b'zz')
call('uploadfinished', filename='f', filesize=5000000000, filedir='d')
out.append(call('Getrecdir')['Result'])
out.append(call('GetEventsData', ClientID='')['Result'] >= 0)
try:
    call('Updata', Updatasql='fail')
except zeep.exceptions.Fault as e:
    out.append('fault:' + e.message)
print(repr(out))
)PY");
    f.close();
    QProcess p;
    // The WSDL URL is argv[1], so zeep builds its client from the running server's description.
    p.start(QStringLiteral("/usr/bin/python3"), {script, url(QStringLiteral("SOAP?wsdl"))});
    // Sixty seconds bound zeep's start-up and every call together.
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString output = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    // On a nonzero exit, the Python traceback from stderr is shown.
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Traced values: [b'f|s', 20, 7] is SelectData returning FdName|SelectStr, 10 times 2 rows and
    // a fixed 7 pages. 5 is the length DownloadFilePart was asked for. -1 and None are the fixed
    // Getfilesizess and GetCityinfo results, and False is GetRecFile's fixed result.
    EXPECT_EQ(output,
              QString::fromUtf8("[42, True, True, True, ['agent1', '坐席2'], '2024-05-17T13:45:30.250000', "
                                "[True, '801', 'admin'], True, [('p', b'ab')], [b'f|s', 20, 7], True, 5, -1, None, "
                                "False, '123', 'rec/录音', True, 'fault:no such table: x']"));
}

// U+0001, U+FFFF and a lone high surrogate, which XML 1.0 cannot carry, must each come back as
// U+FFFD. Tab, CR, LF, a CJK character and a surrogate pair must come back unchanged.
TEST(SoapText, CharactersXmlCannotCarryArriveAsReplacements) {
    // An agent id with control characters (sent over the binary path) must not
    // make every SOAP answer that contains it unreadable.
    const QString sent = QStringLiteral("a") + QChar(0x01) + QStringLiteral("b") + QChar(0xFFFF) + QChar(0xD800) +
                         QStringLiteral("\t\r\n") + QString::fromUtf8("录😀");
    SoapMessage out(kHTTPChatLibraryName, kHTTPChatServiceName);
    out.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("LoginResponse"));
    out.WriteUnicodeString(QStringLiteral("Result"), sent);
    SoapMessage in(kHTTPChatLibraryName, kHTTPChatServiceName);
    // Writes one message and parses it into a second, so both the escaping and the reading are
    // exercised.
    in.ReadFromStream(out.WriteToStream());
    QString got;
    in.ReadUnicodeString(QStringLiteral("Result"), got);
    const QString replaced = QStringLiteral("a") + QChar(QChar::ReplacementCharacter) + QStringLiteral("b") +
                             QChar(QChar::ReplacementCharacter) + QChar(QChar::ReplacementCharacter) +
                             QStringLiteral("\t\r\n") + QString::fromUtf8("录😀");
    EXPECT_EQ(got, replaced);
}
