// MonitorHost.h : what differs between the Windows build and the native one:
// creating the component, Ctrl-C, the console.
#pragma once

#include "MonitorSettings.h"
#include "MonitorTypes.h"

#include <string>

// Sets up COM on the main thread; false with a message on failure.
bool HostInit(std::string& error);
// The same for a thread of the monitor's own that creates and calls component objects
// (each such thread is an apartment of its own); HostThreadUninit after it released them.
bool HostThreadInit(std::string& error);
void HostThreadUninit();
// Undoes HostInit, after every interface has been released; unloads a module loaded directly.
void HostUninit();

// Creates a Louth or Tarvo object and asks it for IKelAtmn. Messages for the user
// about what was done (registration) go to note; on failure error says what went wrong.
HRESULT HostCreate(MonitorClass cls, const MonitorOptions& options, IKelAtmn** out, std::string& note,
                   std::string& error);

// Ctrl-C (and, on Windows, closing the console) only sets a flag; the main thread acts on it.
void HostInstallStopHandler();
bool HostStopRequested();
// Asks the main thread to close as Ctrl-C does (the service's stop and shut-down).
void HostRequestStop();

// True when the host name resolves to an address; else false with the reason.
bool HostResolves(const std::string& host, std::string& why);
// Whether host:port takes a TCP connection within timeoutMs (closed again at once);
// false with the reason ("connection refused", "no answer within 250 ms").
bool HostProbe(const std::string& host, int port, int timeoutMs, std::string& why);
// Minutes the computer's local time is ahead of UTC now, and the zone's name as the
// system gives it ("" when it gives none).
long HostLocalOffset(std::string& zoneName);
// The system's text for an error code (GetLastError, errno natively), one line.
std::string HostErrorText(unsigned long code);
// Writes text to stdout as it stands (UTF-8) and flushes.
void HostWrite(const std::string& text);

// True when the path names an existing folder.
bool HostFolderExists(const std::string& path);
// True when the path names an existing file that is not a folder.
bool HostFileExists(const std::string& path);
// A path as the component should see it: under Wine a Unix path becomes a DOS one.
std::string HostComponentPath(const std::string& path);

// Where the component's trace lines go, off unless a file ("-": stderr) is named:
// natively the module is linked in and its trace is captured; the Windows module
// traces through OutputDebugString, read here as debug viewers read it.
bool HostSetTrace(const std::string& path, std::string& error);
// Ends the trace (after the component is gone).
void HostEndTrace();

// Milliseconds since some fixed moment, for --duration.
unsigned long HostTicks();
// Gives memory the program has freed back to the system where the allocator keeps it
// (after a burst of large messages).
void HostReleaseFreeMemory();
