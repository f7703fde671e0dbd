// The service definition kept as the resource "RODLFILE": what it names, in
// which order, as the platform's model reads it back.
#include "platform/remoting/Rodl.h"
#include "platform/text/CodePage.h"
#include "server/service/HTTPChatLibrary_Intf.h"

#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace remoting;

// The text from HTTPChatLibraryRodl() is parsed into a LibraryModel, and the checks read from the
// top down: first the library's name, uid and version, then its one service with one interface.
TEST(ServiceDefinition, LibraryServiceAndOperationsInOrder) {
    const LibraryModel m = LibraryModel::parse(HTTPChatLibraryRodl());
    EXPECT_EQ(m.name, QStringLiteral("HTTPChatLibrary"));
    EXPECT_EQ(m.uid, QUuid(QStringLiteral("{FAC89BC0-FECD-410B-8A96-D03A60C8301B}")));
    EXPECT_EQ(m.version, QStringLiteral("3.0"));
    ASSERT_EQ(m.services.size(), 1u);
    const RodlService &s = m.services[0];
    EXPECT_EQ(s.uid, QUuid(QStringLiteral("{E6059309-61CB-44B6-B71C-B6E667943BF2}")));
    ASSERT_EQ(s.interfaces.size(), 1u);
    const RodlInterface &i = s.interfaces[0];
    EXPECT_EQ(i.name, QStringLiteral("Default"));
    // The interface uid read from the definition must equal the IID that the generated interface
    // declares, so the definition and the code cannot drift apart without this failing.
    EXPECT_EQ(i.uid, IHTTPChatService::IID());
    // The documentation text is kept as written, including its leading newline.
    EXPECT_TRUE(i.documentation.startsWith(QStringLiteral("\nService ChatService. This service has been")));

    QStringList names, forced;
    // Operations are gathered in the order the definition lists them, and those marked
    // forceAsyncResponse are also gathered in a separate list.
    for (const auto &op : i.operations) {
        names << op.name;
        if (op.forceAsyncResponse) forced << op.name;
    }
    // This order is relied on below: index 8 is Userlogin, index 20 is uploadchunk and index 21 is
    // Getrecdir.
    EXPECT_EQ(names, (QStringList{"Login",          "Logout",         "CheckLoginUser",   "DeleteLoguser",
                                  "SendMessage",    "GetLoggedUsers", "GetServerTime",    "Sum",
                                  "Userlogin",      "CheckConnect",   "ApplyUpdatess",    "UpdateData",
                                  "SelectData",     "Updata",         "DownloadFilePart", "Getfilesizess",
                                  "GetCityinfo",    "GetRecFile",     "MobileCall",       "uploadchunk",
                                  "uploadfinished", "Getrecdir"}));
    EXPECT_EQ(forced, (QStringList{"Login", "Logout", "SendMessage"}));

    // Each parameter is written as name:type:flag, so one list comparison checks all three fields
    // and their order, starting with the Result parameter.
    QStringList userlogin;
    for (const auto &p : i.operations[8].params)
        userlogin << p.name + QLatin1Char(':') + p.dataType + QLatin1Char(':') + p.flag;
    EXPECT_EQ(userlogin, (QStringList{"Result:Boolean:Result", "username:AnsiString:In", "password:AnsiString:In",
                                      "lineid:AnsiString:Out", "Calloutadd:AnsiString:Out", "Callinadd:AnsiString:Out",
                                      "IPadd:AnsiString:Out", "Mobileadd:AnsiString:Out", "UserType:AnsiString:Out"}));
    EXPECT_EQ(i.operations[20].params[1].dataType, QStringLiteral("Int64"));
    EXPECT_EQ(i.operations[21].params[0].dataType, QStringLiteral("WideString")); // spelled as the table has it
}

// Event sinks, structures and arrays are each checked in the order they appear, with each sink's
// interface uid tied to the IID of its generated writer.
TEST(ServiceDefinition, SinksStructuresArraysAndNoEnumerations) {
    const LibraryModel m = LibraryModel::parse(HTTPChatLibraryRodl());
    ASSERT_EQ(m.eventSinks.size(), 2u);
    EXPECT_EQ(m.eventSinks[0].name, QStringLiteral("HTTPChatEvents"));
    EXPECT_EQ(m.eventSinks[0].interfaces[0].uid, IHTTPChatEvents_Writer::IID());
    EXPECT_EQ(m.eventSinks[1].interfaces[0].uid, IHTTPChatServerEvents_Writer::IID());
    QStringList events;
    for (const auto &s : m.eventSinks)
        for (const auto &e : s.interfaces[0].operations) events << e.name;
    EXPECT_EQ(events, (QStringList{"OnLogin", "OnLogout", "OnSendMessage", "OnNewFileAvailable", "OnSystemShutdown",
                                   "OnMandatoryClose"}));
    ASSERT_EQ(m.structs.size(), 2u);
    EXPECT_TRUE(m.structs[0].autoCreateParams);
    QStringList elements;
    for (const auto &s : m.structs)
        for (const auto &e : s.elements) elements << s.name + QLatin1Char('.') + e.name;
    EXPECT_EQ(elements, (QStringList{"TUserInfo.UserID", "TUserInfo.SessionID", "TUserInfo.logintime",
                                     "DeltatoApply.ProviderName", "DeltatoApply.Delta"}));
    ASSERT_EQ(m.arrays.size(), 2u);
    EXPECT_EQ(m.arrays[0].elementType, QStringLiteral("TUserInfo"));
    EXPECT_EQ(m.arrays[1].name, QStringLiteral("DeltaApply"));
    // The text does contain an Enums element, yet the model counts no enumerations, so that
    // element holds none.
    EXPECT_EQ(m.enumCount, 0);
    EXPECT_NE(HTTPChatLibraryRodl().indexOf("<Enums>"), -1);
}

TEST(ServiceDefinition, HandsOutTheCodePageOfAnsiStrings) {
    // Read as a client would: the attribute under the library element.
    auto codePage = [] {
        // The definition is read as a client would read it: the reader descends only into Library
        // and CustomAttributes, skips every other element whole, and returns the Value attribute
        // of the first AnsiCodePage it meets.
        QXmlStreamReader r(HTTPChatLibraryRodl());
        while (r.readNextStartElement()) {
            if (r.name() == QLatin1String("AnsiCodePage"))
                return r.attributes().value(QLatin1String("Value")).toString();
            if (r.name() != QLatin1String("Library") && r.name() != QLatin1String("CustomAttributes"))
                r.skipCurrentElement();
        }
        return QString();
    };
    EXPECT_EQ(codePage(), QStringLiteral("UTF-8"));
    // setAnsiCodeset changes the code page that HTTPChatLibraryRodl() reports, and resetting it
    // with QString() brings UTF-8 back, so the definition is built on each call.
    text::setAnsiCodeset(QStringLiteral("GBK"));
    EXPECT_EQ(codePage(), QStringLiteral("GBK"));
    text::setAnsiCodeset(QString());
    EXPECT_EQ(codePage(), QStringLiteral("UTF-8"));
}
