// LouthApi.cpp : the default LouthApi, over the real APILIB32.
#include "LouthApi.h"

#include <windows.h>
#include <cstring>

#include "APILIB32.h"

namespace {

// Size of the caller's error buffer that LouthApi::Connect promises; nothing here can check it, so
// a smaller buffer would be overrun.
const size_t kErrorTextSize = 256;

// Joins a and, when given, b in errorText, cutting the result to 255 characters and a zero byte. A
// null errorText drops the message.
void WriteErrorText(char* errorText, const char* a, const char* b)
{
    if (!errorText)
        return;
    errorText[0] = '\0';
    strncat(errorText, a, kErrorTextSize - 1);
    // strncat's limit leaves out the zero byte it adds, hence the 1 taken off; what a already
    // fills comes off too. After the 19 characters of "Unable to load dll ", 236 remain for the
    // name.
    if (b)
        strncat(errorText, b, kErrorTextSize - 1 - strlen(errorText));
}

// Holds no state of its own: each call goes straight to the library function, so one object can
// serve every connection.
class ApiLib32 : public LouthApi
{
public:
    unsigned char Connect(const char* server, const char* client, char* errorText) override
    {
        return LouthLoadAndConnect("APILIB32.dll", "LouthConnect", server, client, errorText);
    }
    int32_t SendRequest(int32_t handle, unsigned char* request, int32_t size) override
    {
        return LouthSendRequest(handle, request, size);
    }
    int32_t ReceiveReply(int32_t handle, unsigned char* reply, int32_t* length) override
    {
        return LouthReceiveReply(handle, reply, length);
    }
    int32_t Close(int32_t handle) override { return LouthClose(handle); }
    int32_t ReadStatus(int32_t handle, int32_t selector, unsigned char* destination) override
    {
        return LouthReadStatus(handle, selector, destination);
    }
    unsigned char StatusResult(int32_t handle) override { return LouthStatusResult(handle); }
};

} // namespace

// Returns 0 with a text from here when the load or the lookup fails; otherwise the vendor
// function's own result, with errorText left to that function.
unsigned char LouthLoadAndConnect(const char* dllName, const char* functionName,
                                  const char* server, const char* client, char* errorText)
{
    HMODULE lib = LoadLibraryA(dllName);
    if (!lib)
    {
        WriteErrorText(errorText, "Unable to load dll ", dllName);
        return 0;
    }
    unsigned char handle = 0;
    LouthConnectFn fn = reinterpret_cast<LouthConnectFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, functionName)));
    if (!fn)
        WriteErrorText(errorText, "Unable to find function in the API DLL", nullptr);
    else
        handle = fn(server, client, errorText, 2, 0);
    // The imported ordinals keep the library loaded; this load was only for the lookup.
    FreeLibrary(lib);
    return handle;
}

LouthApi& LouthDefaultApi()
{
    static ApiLib32 api;
    return api;
}
