#pragma once
// A service for the benchmarks: Sum and the event operations answer, the rest refuse.
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/Session.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/HTTPChatLibrary_Invk.h"
#include "tests/support/FreePort.h"

namespace bench {

using namespace remoting;

class SumService : public TRORemoteDataModule, public IHTTPChatService {
    // Being [[noreturn]], no() lets the overrides below that return a value compile without a
    // return statement; each call ends the operation by throwing.
    [[noreturn]] static void no() { throw ROException(QStringLiteral("not in the benchmark")); }

public:
    // Plain qint32 addition: Sum(20, 22) gives 42, the value BenchSum's clients check on every
    // call.
    qint32 Sum(qint32 A, qint32 B) override { return A + B; }
    QString Login(const QString &) override { no(); }
    void Logout() override { no(); }
    bool CheckLoginUser(const QByteArray &) override { no(); }
    bool DeleteLoguser(const QByteArray &) override { no(); }
    void SendMessage(const QString &, const QString &) override { no(); }
    std::unique_ptr<TUserInfoArray> GetLoggedUsers() override { no(); }
    QDateTime GetServerTime() override { no(); }
    bool Userlogin(const QByteArray &, const QByteArray &, QByteArray &, QByteArray &, QByteArray &, QByteArray &,
                   QByteArray &, QByteArray &) override {
        no();
    }
    bool CheckConnect(const QByteArray &) override { no(); }
    void ApplyUpdatess(DeltaApply *&) override { no(); }
    void UpdateData(const Binary *) override { no(); }
    std::unique_ptr<Binary> SelectData(qint32, qint32, const QByteArray &, const QByteArray &, const QByteArray &,
                                       const QByteArray &, const QByteArray &, qint32 &, qint32 &) override {
        no();
    }
    bool Updata(const QByteArray &) override { no(); }
    std::unique_ptr<Binary> DownloadFilePart(const QByteArray &, qint32, qint32) override { no(); }
    qint32 Getfilesizess(const QByteArray &) override { no(); }
    std::unique_ptr<Binary> GetCityinfo(const QByteArray &) override { no(); }
    bool GetRecFile(const QByteArray &, const QByteArray &, const QByteArray &, QByteArray &, QByteArray &) override {
        no();
    }
    QByteArray MobileCall(const QByteArray &, const QByteArray &, const QByteArray &) override { no(); }
    void uploadchunk(bool, const QString &, const QString &, const Binary *) override { no(); }
    void uploadfinished(const QString &, qint64, const QString &) override { no(); }
    QString Getrecdir() override { no(); }
};

// The lambda captures sm and repo as raw pointers, so both must outlive every instance the factory
// makes. The registration stays until UnregisterClassFactory(kHTTPChatServiceName) is called, as
// BenchSum does at its end.
inline std::shared_ptr<TROPooledClassFactory> registerFactory(SessionManager *sm, EventRepository *repo) {
    auto f = std::make_shared<TROPooledClassFactory>(
        kHTTPChatServiceName,
        [sm, repo] {
            auto s = std::make_unique<SumService>();
            s->SessionManager = sm;
            s->EventRepository = repo;
            // The factory expects the base type, so ownership moves into a TRORemoteDataModule
            // pointer after the two fields are set.
            return std::unique_ptr<TRORemoteDataModule>(std::move(s));
        },
        [] { return std::make_unique<THTTPChatService_Invoker>(); });
    RegisterClassFactory(f);
    return f;
}

} // namespace bench
