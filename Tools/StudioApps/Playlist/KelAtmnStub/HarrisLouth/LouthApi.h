// LouthApi.h : the seam between the Louth link and the vendor library APILIB32.
//
// HarrisConnection makes every vendor call through a LouthApi.  The default one
// (LouthDefaultApi) is the real library: LouthConnect fetched by name at run time,
// ordinals 2 to 6 imported.  Tests and fuzz targets give their own LouthApi that
// serves byte buffers they build.
#pragma once

#include <cstdint>

class LouthApi
{
public:
    virtual ~LouthApi() {}

    // LouthConnect through the loader: load "APILIB32.dll", look the function up by
    // name, call it with (server, client, errorText, 2, 0) and release the library.
    // errorText has room for 256 bytes.  0 means no connection.
    virtual unsigned char Connect(const char* server, const char* client, char* errorText) = 0;
    // Ordinal 2: send the event request.
    virtual int32_t SendRequest(int32_t handle, unsigned char* request, int32_t size) = 0;
    // Ordinal 3: receive the reply; *length is the buffer's size on entry, the bytes
    // received on return.
    virtual int32_t ReceiveReply(int32_t handle, unsigned char* reply, int32_t* length) = 0;
    // Ordinal 4: close the connection.
    virtual int32_t Close(int32_t handle) = 0;
    // Ordinal 5: selector -1 system status record, 0 the list status table.
    virtual int32_t ReadStatus(int32_t handle, int32_t selector, unsigned char* destination) = 0;
    // Ordinal 6: 1 when the two status reads before it succeeded.
    virtual unsigned char StatusResult(int32_t handle) = 0;
};

// The real vendor library; one object for the whole module.
LouthApi& LouthDefaultApi();

// The loader alone, for tests: the library file and function names are parameters so
// that the two failure texts can be shown without a broken installation.
unsigned char LouthLoadAndConnect(const char* dllName, const char* functionName,
                                  const char* server, const char* client, char* errorText);
