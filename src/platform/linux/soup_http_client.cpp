/*
 * Runs HTTP requests on one libsoup session and hands each outcome to a completion callback.
 * send() puts all of a request's state into a heap-allocated Pending, which travels as the user
 * data of libsoup's signals and callbacks. With a download path it goes through onSent and the
 * loop of onChunk and readNextChunk into a file; otherwise onReadAll takes the whole body into
 * memory. A request that cannot be started fails from an idle source, so its completion does not
 * run inside send(). Whichever callback ends the request deletes the Pending, and the State it
 * shares with the client tells late callbacks whether the client still lives.
 */
#include "platform/linux/soup_http_client.h"

#include <libsoup/soup.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/log.h"

namespace mc {

// Either part may be missing: without a pretty name the kernel stands alone in the parentheses,
// and with neither the parentheses are left out.
std::string defaultUserAgent() {
    std::string system;
    if (char* pretty = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME)) {
        system = pretty;
        g_free(pretty);
    }
    struct utsname kernel {};
    if (uname(&kernel) == 0) {
        const std::string k = std::string(kernel.sysname) + " " + kernel.release + " " + kernel.machine;
        system = system.empty() ? k : system + "; " + k;
    }
    std::string agent = std::string(MC_APP_NAME) + "/" + MC_APP_VERSION;
    if (!system.empty()) agent += " (" + system + ")";
    // A header value holds no line breaks or other controls.
    for (auto& c : agent)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return agent;
}

// `error` is cleared first, so a null result with an empty `error` can only mean that no bundle
// was asked for.
GTlsDatabase* loadTlsDatabase(const std::string& caFile, std::string& error) {
    error.clear();
    if (caFile.empty()) return nullptr;
    // A relative path would depend on the working directory of the process, so it is refused
    // before GLib sees it.
    if (!g_path_is_absolute(caFile.c_str())) {
        error = "CA bundle path is not absolute";
        return nullptr;
    }
    GError* gerror = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(caFile.c_str(), &gerror);
    if (!database) {
        error = std::string("CA bundle does not load: ") + (gerror ? gerror->message : "unknown error");
        log::warning("HTTP client: the CA bundle %s does not load (%s); every https request fails", caFile.c_str(),
                     gerror ? gerror->message : "unknown error");
        g_clear_error(&gerror);
    }
    return database;
}

// An error found here stays in `error_`, and applyTo() then returns it on each call without trying
// to load the bundle.
DeferredTlsDatabase::DeferredTlsDatabase(std::string caFile) : caFile_(std::move(caFile)) {
    if (caFile_.empty()) return;
    if (!g_path_is_absolute(caFile_.c_str())) {
        error_ = "CA bundle path is not absolute";
        return;
    }
    // What can be told without the TLS library: a bundle that is not there or not readable.
    std::string why;
    // A directory can pass the access check, so the file type is tested as well. `errno` is read
    // only after access() failed, when it holds the reason.
    if (access(caFile_.c_str(), R_OK) != 0)
        why = g_strerror(errno);
    else if (!g_file_test(caFile_.c_str(), G_FILE_TEST_IS_REGULAR))
        why = "not a regular file";
    if (!why.empty()) {
        error_ = "CA bundle does not load: " + why;
        log::warning("HTTP client: the CA bundle %s does not load (%s); every https request fails", caFile_.c_str(),
                     why.c_str());
    }
}

// The reference stays readable after the lock is gone because `error_` no longer changes by then:
// it is written in the constructor or by the one load, and later calls return before the load.
const std::string& DeferredTlsDatabase::applyTo(SoupSession* session) {
    std::lock_guard lock(mutex_);
    if (applied_ || !error_.empty() || caFile_.empty()) return error_;
    // Set before the load and whatever its outcome, so a bundle that does not parse is read and
    // warned about once; later requests get the stored error.
    applied_ = true;
    GTlsDatabase* database = loadTlsDatabase(caFile_, error_);
    if (database) {
        // The session takes a reference of its own, so the one from loadTlsDatabase() is dropped
        // right after.
        soup_session_set_tls_database(session, database);
        g_object_unref(database);
    }
    return error_;
}

// Held by the client and by each Pending, so it is still there for callbacks that come after the
// client's destructor. Session and context are null by then, which is why such callbacks must look
// at `alive` before anything else here.
struct SoupHttpClient::State {
    SoupSession* session = nullptr;
    GMainContext* context = nullptr;
    std::optional<DeferredTlsDatabase> tls;  // set: every request fails with its error
    bool alive = true;
};

namespace {

// Connections per host (and twice that in all). A request waits for no other: the credential
// requests of a dictation each end at their deadline or with their session, so a handful is in
// flight at most, even against a back end that holds every one. Requests one after another share
// one connection (those marked idempotent: libsoup gives any other POST a new connection while
// an idle one stays open); what requests in flight at once opened closes after kIdleSeconds idle.
constexpr int kMaxConnectionsPerHost = 16;

// The kind follows from the error's domain and code together, as a code number means nothing
// without its domain. What is neither TLS nor an I/O timeout counts as Transport, a refused
// connection and a cancelled operation among them.
HttpError errorFrom(const GError* error) {
    HttpError out;
    out.message = error ? error->message : "unknown error";
    out.code = error ? error->code : 0;
    if (!error) return out;
    if (error->domain == G_TLS_ERROR)
        out.kind = HttpError::Kind::Tls;
    else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        out.kind = HttpError::Kind::Timeout;
    else
        out.kind = HttpError::Kind::Transport;
    return out;
}

// One request in flight.
struct Pending {
    std::shared_ptr<SoupHttpClient::State> state;
    // A reference of its own, dropped by the destructor; null when the request failed before its
    // message was made.
    SoupMessage* message = nullptr;
    bool https = false;
    // Set by the signal handlers and read where the request ends, where it outranks both the reply
    // and the GError.
    bool refusedRedirect = false;
    std::optional<HttpError> setupFailure;  // delivered from an idle source by failLater()
    HttpClient::Progress progress;
    HttpClient::Completion done;
    std::function<std::vector<HttpHeader>()> freshHeaders;
    std::shared_ptr<HttpCancellation> cancellation;  // the caller's handle, when it gave one
    // Download
    std::optional<std::string> downloadPath;
    // One cancellable for the sending and for each read of a download, so a single cancel ends the
    // request in whichever stage it is.
    GCancellable* cancellable = g_cancellable_new();
    GInputStream* input = nullptr;
    GFileOutputStream* output = nullptr;
    int64_t received = 0;
    // -1 while the length of the download is not known; it goes to the progress callback as it is.
    int64_t expected = -1;

    // The caller may keep its cancel handle longer than the request lives, so the hook is taken
    // off it.
    ~Pending() {
        if (cancellation) cancellation->setOnCancel(nullptr);
        g_object_unref(cancellable);
        if (input) g_object_unref(input);
        if (output) g_object_unref(output);
        if (message) {
            // libsoup may hold the message a little longer than this object, and the handlers
            // carry a raw pointer to it, so they are disconnected before the reference is dropped.
            g_signal_handlers_disconnect_by_data(message, this);
            g_object_unref(message);
        }
    }

    // Calls the completion at most once, and not at all after the client is gone or the caller has
    // cancelled. It does not free the request: whoever calls it deletes the Pending afterwards.
    void finish(HttpResult result) {
        if (!state->alive || !done || (cancellation && cancellation->cancelled())) return;
        // Moved out before the call, so `done` is already empty while the caller's code runs.
        auto fn = std::move(done);
        done = nullptr;
        fn(std::move(result));
    }

    // The content type is taken whole, with its parameters: "text/plain; charset=utf-8" arrives as
    // just that.
    HttpResponse responseHead() const {
        HttpResponse response;
        response.status = static_cast<int>(soup_message_get_status(message));
        const char* type = soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Type");
        if (type) response.contentType = type;
        return response;
    }
};

// `pending` is gone when this returns, so callers take what they need from it first and return at
// once.
void finishWithError(Pending* pending, HttpError error) {
    HttpResult result;
    result.error = std::move(error);
    pending->finish(std::move(result));
    delete pending;
}

// Why a request ended without a reply, for the debug log; the caller gets the error and reports
// it. The address is not logged (it may carry parameters); its host is.
void logFailure(const Pending* pending, const char* step, const GError* error) {
    if (pending->cancellation && pending->cancellation->cancelled()) return;  // the caller ended it
    const char* host = pending->message ? g_uri_get_host(soup_message_get_uri(pending->message)) : nullptr;
    log::debug("HTTP client: a request to %s ended %s: %s", host ? host : "?", step,
               error ? error->message : "unknown error");
}

// Just before the message goes out (again before each resend): the fields that must be fresh.
void onStarting(SoupMessage* message, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (!pending->freshHeaders) return;
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    // Replaced, not appended: a resend overwrites the values of the send before it instead of
    // carrying both, and a fresh field wins over one of the same name from the request's own
    // headers.
    for (const auto& header : pending->freshHeaders())
        soup_message_headers_replace(headers, header.name.c_str(), header.value.c_str());
}

// A redirect from https to http is not followed: the 3xx reply itself completes the request.
void onGotHeaders(SoupMessage* message, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (!pending->https || !SOUP_STATUS_IS_REDIRECTION(soup_message_get_status(message))) return;
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
    if (!location) return;
    GUri* target = g_uri_parse_relative(soup_message_get_uri(message), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    // A target that does not parse is refused as well, since its scheme cannot be told. The test
    // for null must come first, as the scheme is read from the target.
    if (!target || g_ascii_strcasecmp(g_uri_get_scheme(target), "https") != 0) {
        soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
        // Makes the final callback report a Redirect error although a regular 3xx reply came in.
        pending->refusedRedirect = true;
    }
    if (target) g_uri_unref(target);
}

void onRestarted(SoupMessage* message, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // Belt and braces: a message that was https never goes out again over http.
    if (pending->https && g_ascii_strcasecmp(g_uri_get_scheme(soup_message_get_uri(message)), "https") != 0) {
        // Set before the cancel: the callback then gets a cancellation error, and this flag is
        // what turns it into a refused redirect instead of a transport failure.
        pending->refusedRedirect = true;
        g_cancellable_cancel(pending->cancellable);
    }
}

// The end of a request without a download path. Any status that arrives is a reply, not an error:
// a 404 completes with its status and its body, and the caller decides what it means.
void onReadAll(GObject* source, GAsyncResult* asyncResult, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), asyncResult, &error);
    if (!body) {
        // The flag is asked before the GError, because after onRestarted() the error only says
        // that the operation was cancelled.
        HttpError e = pending->refusedRedirect ? HttpError{HttpError::Kind::Redirect, 0, "redirect from https to http refused"}
                                               : errorFrom(error);
        logFailure(pending, "before its reply was read", error);
        g_clear_error(&error);
        finishWithError(pending, std::move(e));
        return;
    }
    // The refused 3xx reply can also arrive as a success; its body is dropped and the caller gets
    // the error.
    if (pending->refusedRedirect) {
        g_bytes_unref(body);
        finishWithError(pending, {HttpError::Kind::Redirect, 0, "redirect from https to http refused"});
        return;
    }
    HttpResult result;
    result.response = pending->responseHead();
    gsize size = 0;
    const auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(body, &size));
    // The data pointer of an empty GBytes may be null, so an empty body is left alone.
    if (size) result.response->body.assign(bytes, bytes + size);
    g_bytes_unref(body);
    pending->finish(std::move(result));
    delete pending;
}

// Declared ahead because the two functions call each other: each chunk that was written asks for
// the next one.
void readNextChunk(Pending* pending);

// One round of the download loop: take the chunk, write it, report progress, ask for the next. If
// the reads come in full, a body of 150000 bytes gives chunks of 65536, 65536 and 18928 bytes,
// progress of 65536, 131072 and 150000, and then an empty chunk that ends the loop.
void onChunk(GObject* source, GAsyncResult* asyncResult, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), asyncResult, &error);
    // For failures while the output stream is still open. It frees `pending` through
    // finishWithError(), so each use is followed by a return.
    auto abandon = [&](HttpError e) {
        // Closing a replacing stream after cancellation leaves the old file untouched.
        GCancellable* cancelled = g_cancellable_new();
        g_cancellable_cancel(cancelled);
        g_output_stream_close(G_OUTPUT_STREAM(pending->output), cancelled, nullptr);
        g_object_unref(cancelled);
        finishWithError(pending, std::move(e));
    };
    if (!chunk) {
        HttpError e = errorFrom(error);
        logFailure(pending, "while its download was read", error);
        g_clear_error(&error);
        abandon(std::move(e));
        return;
    }
    gsize size = g_bytes_get_size(chunk);
    // An empty chunk is the end of the stream, not an error; an error comes as a null chunk.
    if (size == 0) {
        g_bytes_unref(chunk);
        // The new contents take their place at the path when the stream closes, so the download
        // counts as done only after that, and a failed close fails the request.
        if (!g_output_stream_close(G_OUTPUT_STREAM(pending->output), nullptr, &error)) {
            HttpError e{HttpError::Kind::File, error ? error->code : 0, error ? error->message : "close failed"};
            logFailure(pending, "as its download file could not be closed", error);
            g_clear_error(&error);
            finishWithError(pending, std::move(e));
            return;
        }
        HttpResult result;
        result.response = pending->responseHead();
        pending->finish(std::move(result));
        delete pending;
        return;
    }
    gsize written = 0;
    // Blocks until the whole chunk is written or an error occurs, so there is no partial write to
    // go on from. Chunks are small enough to keep each such stop of the main context short.
    bool ok = g_output_stream_write_all(G_OUTPUT_STREAM(pending->output), g_bytes_get_data(chunk, nullptr), size,
                                        &written, nullptr, &error);
    g_bytes_unref(chunk);
    if (!ok) {
        HttpError e{HttpError::Kind::File, error ? error->code : 0, error ? error->message : "write failed"};
        logFailure(pending, "as its download could not be written", error);
        g_clear_error(&error);
        abandon(std::move(e));
        return;
    }
    pending->received += static_cast<int64_t>(size);
    // Progress is called directly and not through finish(), so it needs its own look at `alive`.
    if (pending->progress && pending->state->alive) pending->progress(pending->received, pending->expected);
    readNextChunk(pending);
}

// There is one read under way at a time, which keeps the chunks in order. A cancel makes the read
// end with an error, and onChunk() then leaves the old file as it was.
void readNextChunk(Pending* pending) {
    g_input_stream_read_bytes_async(pending->input, 64 * 1024, G_PRIORITY_DEFAULT, pending->cancellable, onChunk,
                                    pending);
}

// For downloads, called once the headers are in and before the body is read. That lets the status
// be judged before the target file is touched: a 404 leaves an existing file at the path alone.
void onSent(GObject* source, GAsyncResult* asyncResult, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GInputStream* input = soup_session_send_finish(SOUP_SESSION(source), asyncResult, &error);
    if (!input) {
        HttpError e = pending->refusedRedirect ? HttpError{HttpError::Kind::Redirect, 0, "redirect from https to http refused"}
                                               : errorFrom(error);
        logFailure(pending, "before its reply arrived", error);
        g_clear_error(&error);
        finishWithError(pending, std::move(e));
        return;
    }
    // Stored before the checks below, so the destructor releases the stream on each way out.
    pending->input = input;
    if (pending->refusedRedirect) {
        g_input_stream_close(input, nullptr, nullptr);
        finishWithError(pending, {HttpError::Kind::Redirect, 0, "redirect from https to http refused"});
        return;
    }
    HttpResponse head = pending->responseHead();
    if (head.status < 200 || head.status > 299) {
        // Nothing is written; the caller decides on the status.
        g_input_stream_close(input, nullptr, nullptr);
        HttpResult result;
        result.response = std::move(head);
        pending->finish(std::move(result));
        delete pending;
        return;
    }
    // libsoup gives 0 here both for "Content-Length: 0" and for a reply without that header. The
    // encoding tells them apart: the first stays 0, a chunked reply becomes -1, unknown.
    pending->expected = soup_message_headers_get_content_length(soup_message_get_response_headers(pending->message));
    if (pending->expected == 0 &&
        soup_message_headers_get_encoding(soup_message_get_response_headers(pending->message)) != SOUP_ENCODING_CONTENT_LENGTH)
        pending->expected = -1;
    GFile* file = g_file_new_for_path(pending->downloadPath->c_str());
    // Without an etag to compare and without a backup copy. The flag replaces what is at the path
    // instead of keeping its permissions or following a link there.
    pending->output = g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_REPLACE_DESTINATION, nullptr, &error);
    g_object_unref(file);
    if (!pending->output) {
        HttpError e{HttpError::Kind::File, error ? error->code : 0, error ? error->message : "cannot write file"};
        logFailure(pending, "as its download file could not be made", error);
        g_clear_error(&error);
        finishWithError(pending, std::move(e));
        return;
    }
    readNextChunk(pending);
}

// Runs on the main context after send() has returned, and removes its source, since the request it
// was made for is freed here.
gboolean deliverSetupError(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    HttpError error = pending->setupFailure.value_or(HttpError{HttpError::Kind::InvalidUrl, 0, "invalid request"});
    finishWithError(pending, std::move(error));
    return G_SOURCE_REMOVE;
}

// The contents of the file at `path`, read with plain reads (never mapped: a file that another
// process cuts short must not take this process down). Null, with `problem` set, when the file
// cannot be read or changed while it was read.
GBytes* readStable(const std::string& path, std::string& problem) {
    // Without O_NONBLOCK, opening a named pipe would hang until somebody writes to it; this way it
    // opens and the test for a regular file turns it down. O_CLOEXEC keeps the descriptor out of
    // programs the process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        problem = "a file of the request cannot be read";
        return nullptr;
    }
    struct stat before {};
    struct stat after {};
    std::string data;
    bool ok = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    if (ok) data.reserve(static_cast<size_t>(before.st_size));
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is made again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and leaves `ok` true; a negative count is a read error.
            ok = n == 0;
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    if (!ok) problem = "a file of the request cannot be read";
    // Nanoseconds count too: with whole seconds alone, a write within the same second would look
    // like no change.
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    // Both the file's state and the bytes read must agree with the first fstat. If it said 1000
    // bytes and another process appended 200 during the reads, 1200 bytes were read and the file
    // is refused. The change time also catches a write after which the modification time was put
    // back.
    if (ok && (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
               data.size() != static_cast<size_t>(before.st_size) || !same(after.st_mtim, before.st_mtim) ||
               !same(after.st_ctim, before.st_ctim))) {
        ok = false;
        problem = "a file of the request changed while it was read";
    }
    ::close(fd);
    if (!ok) return nullptr;
    // Moved to the heap before its data pointer is taken: a short string keeps its characters
    // inside the object, so a later move would leave the pointer behind. The GBytes uses this
    // memory without a copy and deletes the string with its last reference.
    auto* heap = new std::string(std::move(data));
    return g_bytes_new_with_free_func(heap->data(), heap->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
}

// Takes over `pending`: deliverSetupError() frees it, so a caller returns right after this call.
void failLater(Pending* pending, HttpError error) {
    pending->setupFailure = std::move(error);
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, deliverSetupError, pending, nullptr);
    g_source_attach(source, pending->state->context);
    // The context holds the attached source from here on, so only the local reference is dropped.
    g_source_unref(source);
}

}  // namespace

// The thread-default context of the constructing thread is kept with a reference; failures found
// before sending are delivered on it.
SoupHttpClient::SoupHttpClient(const std::string& caFile, const std::string& userAgent, unsigned timeoutSeconds)
    : state_(std::make_shared<State>()) {
    state_->context = g_main_context_ref_thread_default();
    // Only the cheap checks of the path run here; the bundle itself is loaded by the first send().
    state_->tls.emplace(caFile);
    // Each request may have a connection of its own: with libsoup's default of two per host, two
    // requests to a peer that holds them would hold up every later one to that host.
    state_->session = soup_session_new_with_options("timeout", timeoutSeconds, "idle-timeout", kIdleSeconds,
                                                    "accept-language-auto", TRUE, "max-conns-per-host",
                                                    kMaxConnectionsPerHost, "max-conns", 2 * kMaxConnectionsPerHost,
                                                    nullptr);
    // The chosen string is a temporary that lives until this call returns, which is long enough
    // for the session to take it over.
    soup_session_set_user_agent(state_->session, (userAgent.empty() ? defaultUserAgent() : userAgent).c_str());
}

// `alive` goes false before the abort, so a completion set off by it does not reach an owner that
// is being torn down. State itself stays until the last Pending lets go of it.
SoupHttpClient::~SoupHttpClient() {
    state_->alive = false;
    soup_session_abort(state_->session);  // requests in flight end with an error
    // Callbacks still to come see `alive` false and free their request only.
    g_object_unref(state_->session);
    state_->session = nullptr;
    g_main_context_unref(state_->context);
    state_->context = nullptr;
}

void SoupHttpClient::send(HttpRequest request, Progress progress, Completion done) {
    auto* pending = new Pending;
    pending->state = state_;
    pending->progress = std::move(progress);
    pending->done = std::move(done);
    // Copied, not moved, because the choice between the two ways of sending at the end still reads
    // it from the request.
    pending->downloadPath = request.downloadPath;
    pending->freshHeaders = std::move(request.freshHeaders);
    pending->cancellation = std::move(request.cancellation);
    if (pending->cancellation) {
        // Cancelling stops the exchange (libsoup closes its connection); the callback that still
        // comes frees the request and calls nothing.
        std::shared_ptr<GCancellable> cancellable(G_CANCELLABLE(g_object_ref(pending->cancellable)), g_object_unref);
        // The hook holds a counted reference to the cancellable and not `pending`, which may be
        // deleted before the caller lets go of its handle.
        pending->cancellation->setOnCancel([cancellable] { g_cancellable_cancel(cancellable.get()); });
    }
    if (const std::string& error = state_->tls->applyTo(state_->session); !error.empty())
        return failLater(pending, {HttpError::Kind::Tls, 0, error});

    SoupMessage* message = soup_message_new(request.method.c_str(), request.url.c_str());
    if (!message) return failLater(pending, {HttpError::Kind::InvalidUrl, 0, "invalid URL"});
    pending->message = message;
    // Remembered now, because the message's own address changes when a redirect is followed.
    pending->https = g_ascii_strcasecmp(g_uri_get_scheme(soup_message_get_uri(message)), "https") == 0;
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    // Of several fields with one name the last one wins.
    for (const auto& header : request.headers)
        soup_message_headers_replace(headers, header.name.c_str(), header.value.c_str());

    // Multipart has precedence: when parts are given, `request.body` and `request.contentType` are
    // not looked at.
    if (request.multipart) {
        SoupMultipart* multipart = soup_multipart_new(SOUP_FORM_MIME_TYPE_MULTIPART);
        for (const auto& part : *request.multipart) {
            GBytes* contents = nullptr;
            if (part.filePath) {
                std::string problem;
                contents = readStable(*part.filePath, problem);
                // A file that cannot be read or changed meanwhile fails the whole request before
                // anything is sent. The parts gathered so far go with the multipart object, the
                // message with the Pending.
                if (!contents) {
                    soup_multipart_free(multipart);
                    return failLater(pending, {HttpError::Kind::File, 0, problem});
                }
            } else {
                contents = g_bytes_new(part.data.data(), part.data.size());
            }
            // The file name decides the form of the part: with one it goes out as a file with its
            // content type, without one as a plain form field.
            if (part.fileName) {
                soup_multipart_append_form_file(multipart, part.name.c_str(), part.fileName->c_str(),
                                                part.contentType.c_str(), contents);
            } else {
                std::string value(part.data.begin(), part.data.end());
                soup_multipart_append_form_string(multipart, part.name.c_str(), value.c_str());
            }
            // The multipart object keeps its own reference to what it took, so this one is dropped
            // in each round.
            g_bytes_unref(contents);
        }
        GBytes* body = nullptr;
        // Writes the Content-Type with the boundary into the request headers, after the caller's
        // fields so that it prevails. The body is then set with a null type, which leaves that
        // header as it is.
        soup_multipart_to_message(multipart, headers, &body);
        soup_multipart_free(multipart);
        soup_message_set_request_body_from_bytes(message, nullptr, body);
        g_bytes_unref(body);
    } else if (!request.body.empty() || request.contentType) {
        // Also reached with an empty body when a content type is given, so that the type is still
        // sent.
        GBytes* body = g_bytes_new(request.body.data(), request.body.size());
        soup_message_set_request_body_from_bytes(message, request.contentType ? request.contentType->c_str() : nullptr,
                                                 body);
        g_bytes_unref(body);
    }

    if (request.idempotent) soup_message_add_flags(message, SOUP_MESSAGE_IDEMPOTENT);
    // Connected before the message is sent, so no signal is missed; the destructor of Pending
    // disconnects all three.
    g_signal_connect(message, "starting", G_CALLBACK(onStarting), pending);
    g_signal_connect(message, "got-headers", G_CALLBACK(onGotHeaders), pending);
    g_signal_connect(message, "restarted", G_CALLBACK(onRestarted), pending);
    // From here the request belongs to the callback, onSent for a download and onReadAll
    // otherwise, and is not touched again in this function.
    if (request.downloadPath)
        soup_session_send_async(state_->session, message, G_PRIORITY_DEFAULT, pending->cancellable, onSent, pending);
    else
        soup_session_send_and_read_async(state_->session, message, G_PRIORITY_DEFAULT, pending->cancellable, onReadAll,
                                         pending);
}

}  // namespace mc
