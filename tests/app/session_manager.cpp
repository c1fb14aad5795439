// A desktop session manager for tests: speaks the X Session Management
// Protocol (libSM, libICE) as a desktop's session manager does, to one
// client at a time, and does what its standard input tells it.
//
//   ksv_test_session_manager
//
// Prints "listening NETWORK_IDS" (the value for SESSION_MANAGER) once it
// listens, then one line for each thing a client does: "registered",
// "save-yourself-done 1|0", "interact-request", "closed". Commands, one a
// line on standard input, go to the registered client:
//   checkpoint  a save of the session that goes on (SaveYourself, both
//               kinds of data, no shutdown)
//   shutdown    the session is about to end (SaveYourself with shutdown)
//   cancel      the end was called off (ShutdownCancelled)
//   die         the session ends now (Die)
// It ends, removing its socket, when standard input closes.
#include <poll.h>
#include <unistd.h>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

SmsConn g_client = nullptr;
std::vector<IceConn> g_connections;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Status register_client(SmsConn conn, SmPointer, char* previous_id) {
    std::free(previous_id);
    char* id = SmsGenerateClientID(conn);
    const Status ok = SmsRegisterClientReply(conn, id);
    std::free(id);
    g_client = conn;
    say("registered");
    // A new client's first save: its local state only (the protocol's rule).
    SmsSaveYourself(conn, SmSaveLocal, False, SmInteractStyleNone, False);
    return ok;
}

void interact_request(SmsConn conn, SmPointer, int) {
    say("interact-request");
    SmsInteract(conn);
}

void interact_done(SmsConn, SmPointer, Bool) {}

void save_yourself_request(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}

void save_yourself_phase2_request(SmsConn conn, SmPointer) {
    SmsSaveYourselfPhase2(conn);
}

void save_yourself_done(SmsConn, SmPointer, Bool success) {
    say(std::string("save-yourself-done ") + (success ? "1" : "0"));
}

bool known(IceConn ice) {
    return std::find(g_connections.begin(), g_connections.end(), ice) != g_connections.end();
}

// Closes a connection (and the client's session on it, if any) and forgets it.
void drop(IceConn ice, SmsConn session) {
    if (session != nullptr) {
        if (session == g_client)
            g_client = nullptr;
        SmsCleanUp(session);
        say("closed");
    }
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
    g_connections.erase(std::find(g_connections.begin(), g_connections.end(), ice));
}

void close_connection(SmsConn conn, SmPointer, int count, char** reasons) {
    SmFreeReasons(count, reasons);
    drop(SmsGetIceConnection(conn), conn);
}

void set_properties(SmsConn, SmPointer, int count, SmProp** props) {
    for (int i = 0; i < count; ++i)
        SmFreeProperty(props[i]);
    std::free(props);
}

void delete_properties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}

void get_properties(SmsConn conn, SmPointer) {
    SmsReturnProperties(conn, 0, nullptr);
}

Status new_client(SmsConn, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    callbacks->register_client.callback = register_client;
    callbacks->interact_request.callback = interact_request;
    callbacks->interact_done.callback = interact_done;
    callbacks->save_yourself_request.callback = save_yourself_request;
    callbacks->save_yourself_phase2_request.callback = save_yourself_phase2_request;
    callbacks->save_yourself_done.callback = save_yourself_done;
    callbacks->close_connection.callback = close_connection;
    callbacks->set_properties.callback = set_properties;
    callbacks->delete_properties.callback = delete_properties;
    callbacks->get_properties.callback = get_properties;
    return 1;
}

// The client runs on this machine as the same user: no cookie is asked for.
Bool any_host(char*) {
    return True;
}

void command(const std::string& line) {
    if (g_client == nullptr) {
        say("no-client " + line);
        return;
    }
    if (line == "checkpoint")
        SmsSaveYourself(g_client, SmSaveBoth, False, SmInteractStyleNone, False);
    else if (line == "shutdown")
        SmsSaveYourself(g_client, SmSaveBoth, True, SmInteractStyleNone, False);
    else if (line == "cancel")
        SmsShutdownCancelled(g_client);
    else if (line == "die")
        SmsDie(g_client);
    else
        say("unknown " + line);
    IceFlush(SmsGetIceConnection(g_client));
}

// The local (unix socket) transport's path in a network id list.
std::vector<std::string> socket_paths(const std::string& ids) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < ids.size()) {
        std::size_t end = ids.find(',', start);
        if (end == std::string::npos)
            end = ids.size();
        const std::string id = ids.substr(start, end - start);
        // "local/HOST:PATH" or "unix/HOST:PATH"; "@PATH" is an abstract
        // socket, which leaves no file.
        if (id.rfind("local/", 0) == 0 || id.rfind("unix/", 0) == 0) {
            const std::size_t colon = id.find(':');
            if (colon != std::string::npos && id.compare(colon + 1, 1, "@") != 0)
                paths.push_back(id.substr(colon + 1));
        }
        start = end + 1;
    }
    return paths;
}

}  // namespace

// A connection that breaks is closed where it is read; libICE's own
// handler would end this program.
static void ignore_io_error(IceConn) {}

int main() {
    IceSetIOErrorHandler(ignore_io_error);
    char error[256] = {};
    if (!SmsInitialize("ksv-test", "1", new_client, nullptr, any_host, sizeof error, error)) {
        std::fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    int count = 0;
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&count, &listeners, sizeof error, error) || count == 0) {
        std::fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    for (int i = 0; i < count; ++i)
        IceSetHostBasedAuthProc(listeners[i], any_host);
    char* ids_c = IceComposeNetworkIdList(count, listeners);
    const std::string ids = ids_c;
    std::free(ids_c);
    say("listening " + ids);

    std::string input;
    bool input_open = true;
    while (input_open) {
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (int i = 0; i < count; ++i)
            fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        for (IceConn c : g_connections)
            fds.push_back({IceConnectionNumber(c), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                input_open = false;
            } else {
                input.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = input.find('\n')) != std::string::npos) {
                    command(input.substr(0, nl));
                    input.erase(0, nl + 1);
                }
            }
        }
        // The connections that were polled (before new ones join the list); a
        // callback may close one.
        std::vector<IceConn> ready;
        for (std::size_t i = 0; i < g_connections.size(); ++i) {
            if (fds[1 + count + i].revents != 0)
                ready.push_back(g_connections[i]);
        }
        for (int i = 0; i < count; ++i) {
            if (fds[1 + i].revents == 0)
                continue;
            IceAcceptStatus status;
            IceConn c = IceAcceptConnection(listeners[i], &status);
            if (c != nullptr)
                g_connections.push_back(c);
        }
        for (IceConn c : ready) {
            // A connection still being set up is processed the same way.
            if (known(c) && IceProcessMessages(c, nullptr, nullptr) == IceProcessMessagesIOError) {
                const bool client = g_client != nullptr && SmsGetIceConnection(g_client) == c;
                drop(c, client ? g_client : nullptr);
            }
        }
    }
    for (const std::string& path : socket_paths(ids))
        ::unlink(path.c_str());
    IceFreeListenObjs(count, listeners);
    return 0;
}
