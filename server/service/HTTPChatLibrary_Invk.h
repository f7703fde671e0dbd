#pragma once
// Server-side dispatch of HTTPChatService: one handler per operation, each
// reading the request's parameters in definition order, calling the service
// object through IHTTPChatService and writing the response. Objects read and
// object results are freed on every way out.
#include "platform/remoting/Service.h"

class THTTPChatService_Invoker : public remoting::TROInvoker {
public:
    THTTPChatService_Invoker();

    static void Invoke_Login(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_Logout(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_CheckLoginUser(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_DeleteLoguser(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_SendMessage(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_GetLoggedUsers(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_GetServerTime(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_Sum(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_Userlogin(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_CheckConnect(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_ApplyUpdatess(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_UpdateData(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_SelectData(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_Updata(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_DownloadFilePart(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_Getfilesizess(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_GetCityinfo(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_GetRecFile(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_MobileCall(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_uploadchunk(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_uploadfinished(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
    static void Invoke_Getrecdir(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg,
                               remoting::TROResponseOptions &options);
};
