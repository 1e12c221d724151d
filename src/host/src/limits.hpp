#pragma once
// Names, sizes and texts of the host services that the page and the files on disk depend on.
// Changing a name moves where the astrologer's files are found.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::host {

// The application's folder inside the user's Documents folder, and its three subfolders.
inline constexpr std::string_view DOCUMENTS_ROOT_NAME = "Veloran Kestrava";
inline constexpr std::string_view CHARTS_FOLDER = "Charts";
inline constexpr std::string_view SESSIONS_FOLDER = "ClientSessions";
inline constexpr std::string_view REPORTS_FOLDER = "Reports";

// Saved files: <stem>.json, with companions named by appending to the whole file name.
inline constexpr std::string_view DOCUMENT_EXTENSION = "json";
inline constexpr std::string_view DOCUMENT_SUFFIX = ".json";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
inline constexpr std::string_view BACKUP_SUFFIX = ".bak";

// A stem keeps at most this many characters (Unicode scalar values) of the page's name.
inline constexpr std::size_t STEM_MAX_CHARS = 120;
// ... and at most this many bytes: a Linux file name holds 255 bytes, and the stem still takes
// ".json" and then ".tmp" or ".bak" (9 bytes). 120 characters of an Indic script run to 360 bytes.
inline constexpr std::size_t STEM_MAX_BYTES = 246;
// The stem of a name that keeps nothing.
inline constexpr std::string_view FALLBACK_STEM = "chart";

// A saved file is read back whole only up to this size: the page cannot hand over a larger text
// (the bridge refuses a call body above 128 MiB), so anything longer was not saved by it, and a
// device put in a file's place is never read without end.
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 128u * 1024u * 1024u;
// A listing runs on the main thread, and both what it reads and what it answers are bounded, so
// that the next command waits seconds at most. What one listing reads in all: a file larger than
// what is left of it is passed over unread, like a file past DOCUMENT_MAX_BYTES.
inline constexpr std::size_t LISTING_MAX_READ_BYTES = 2 * DOCUMENT_MAX_BYTES;
// What one listing answers in all: the answer's JSON text, brackets and commas included. The reads'
// bound does not bound it, since a text escapes to up to six times its size (\u0000): a few links
// to one file of zeros would otherwise make an answer of more than a gigabyte, which holds the main
// thread and its memory for a minute. This much stays far within the one string the page's engine
// can take (2^31 - 1 characters). A file whose entry would pass what is left of it is passed over
// like a file past DOCUMENT_MAX_BYTES.
inline constexpr std::size_t LISTING_MAX_ANSWER_BYTES = 2 * DOCUMENT_MAX_BYTES;
// A listing whose answer cannot be held in memory answers this error instead.
inline constexpr std::string_view LISTING_OUT_OF_MEMORY = "the listing does not fit in memory";

// The key-value store's folder inside the documents root, and its files.
inline constexpr std::string_view STATE_FOLDER = ".state";
inline constexpr std::string_view SECURE_STORE_FILE = "secure-store.json";
inline constexpr std::string_view SECURE_STORE_TEMP_FILE = "secure-store.json.tmp";
inline constexpr std::string_view LEGACY_STORE_FILE = "store.json";
inline constexpr std::string_view LEGACY_LEFTOVER_FILE = "store.json.tmp";
inline constexpr std::string_view LEGACY_STAGING_FILE = "store.json.migrating";
// The state folder holds the session and the client data key: only its owner may enter it or read
// its files.
inline constexpr unsigned STATE_FOLDER_MODE = 0700;
inline constexpr unsigned STORE_FILE_MODE = 0600;
// The store holds a handful of short texts. A store file is read up to this size, and a write that
// would make it longer is refused (so the store never grows into one that cannot be read back).
inline constexpr std::size_t STORE_MAX_BYTES = 8u * 1024u * 1024u;

// The only keys of the store, in the order the migration of the older store visits them.
inline constexpr std::string_view SESSION_KEY = "vl-astrologer-session";
inline constexpr std::string_view CLIENT_DATA_KEY = "vl-client-data-key";
inline constexpr std::string_view KESTRAVA_AI_KEY = "vl-kestrava-ai";
inline constexpr std::array<std::string_view, 3> ALLOWED_STORE_KEYS = {SESSION_KEY, CLIENT_DATA_KEY, KESTRAVA_AI_KEY};

// The two errors the page can see from the store (everything else is an ordinary answer).
inline constexpr std::string_view STORE_KEY_NOT_ALLOWED = "Secure storage key is not allowed";
inline constexpr std::string_view STORE_DELETE_FAILED = "Native secure storage deletion failed";

// The install identifier: "install-id" in the application-data folder, a version-4 UUID in its
// 36-character text form followed by a line feed.
inline constexpr std::string_view INSTALL_ID_FILE = "install-id";
inline constexpr std::size_t INSTALL_ID_LENGTH = 36;
// The file is read up to this size; anything longer cannot hold an identifier and is replaced.
inline constexpr std::size_t INSTALL_ID_MAX_BYTES = 4096;
// Created 0666 before the umask, like any file of the user's.
inline constexpr unsigned INSTALL_ID_FILE_MODE = 0666;

// Translocation: the randomised folder a quarantined application is moved to runs it from a path
// holding this marker; the repaired copy is the bundle of the same name in the applications folder.
inline constexpr std::string_view TRANSLOCATION_MARKER = "/AppTranslocation/";
inline constexpr std::string_view BUNDLE_SUFFIX = ".app";
inline constexpr std::string_view APPLICATIONS_FOLDER = "/Applications/";
inline constexpr std::string_view ATTRIBUTE_TOOL = "/usr/bin/xattr";
inline constexpr std::string_view RELAUNCH_TOOL = "/usr/bin/open";
inline constexpr std::string_view QUARANTINE_ATTRIBUTE = "com.apple.quarantine";
// The running instance ends this long after the repaired copy was started.
inline constexpr std::chrono::milliseconds DELAYED_EXIT{1200};

inline constexpr std::string_view REPAIR_NO_PATH = "Could not resolve the running app path";
inline constexpr std::string_view REPAIR_NOT_TRANSLOCATED = "The app is not running from a translocated path";
inline constexpr std::string_view REPAIR_MISSING_SUFFIX =
    " was not found in /Applications \u2014 drag the app there from the installer first";
inline constexpr std::string_view REPAIR_TOOL_NOT_RUN = "Could not run xattr to clear the quarantine flag";
inline constexpr std::string_view REPAIR_TOOL_FAILED = "Clearing the quarantine flag failed";
inline constexpr std::string_view REPAIR_RELAUNCH_FAILED = "Could not relaunch the repaired app";

// Sign-in: a one-shot listener on a fixed loopback port, which the backend's return address names.
inline constexpr std::string_view SIGN_IN_HOST = "127.0.0.1";
inline constexpr std::uint16_t SIGN_IN_PORT = 8788;
inline constexpr int SIGN_IN_BACKLOG = 128;
inline constexpr std::string_view SIGN_IN_PATH = "/api/v1/auth/google?returnTo=";
// The return address http://127.0.0.1:<port>/cb/ percent-encoded, written around the listener's
// port in decimal; the state follows as it is.
inline constexpr std::string_view SIGN_IN_RETURN_HEAD = "http%3A%2F%2F127.0.0.1%3A";
inline constexpr std::string_view SIGN_IN_RETURN_TAIL = "%2Fcb%2F";
inline constexpr std::string_view SIGN_IN_ROLE = "&role=astrologer";
inline constexpr std::string_view CALLBACK_ROUTE = "/cb/";
// How long the browser has to come back, from the moment it was asked to open.
inline constexpr std::chrono::seconds SIGN_IN_DEADLINE{120};
// The longest the listener's wait goes without a look at whether the application is stopping (a
// connection or a request wakes it at once).
inline constexpr std::chrono::milliseconds ACCEPT_POLL{150};
// One request: read until its first line feed, this many bytes or this long. Each connection has
// its own budget, counted from its accept: connections are served side by side.
inline constexpr std::size_t CALLBACK_REQUEST_MAX_BYTES = 4096;
inline constexpr std::chrono::seconds CALLBACK_READ_TIMEOUT{5};
// Connections served at once; the oldest goes to make room for a new one. A browser opens a few
// speculative ones (six per host at most); this bounds what a local program that opens them on
// purpose can hold (one request buffer each) without ever shutting the callback out.
inline constexpr std::size_t SIGN_IN_MAX_PEERS = 64;
// After the reply, what the browser still sends is read and dropped for at most this long, so
// that closing with unread bytes never resets the connection before the browser has the page.
inline constexpr std::chrono::milliseconds CALLBACK_DRAIN{250};
inline constexpr std::size_t CALLBACK_DRAIN_MAX_BYTES = 64u * 1024u;

// The page the browser shows after every request on the listener, callback or not.
inline constexpr std::string_view CALLBACK_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Veloran</title></head>"
    "<body style=\"font-family: system-ui, -apple-system, sans-serif; text-align: center; "
    "padding-top: 4rem; color: #222;\"><h2>You can close this tab and return to Veloran.</h2></body></html>";

inline constexpr std::string_view SIGN_IN_ORIGIN_REFUSED = "OAuth backend origin is not allowed";
// Followed by the listener's port, ": " and the system's text.
inline constexpr std::string_view SIGN_IN_BIND_FAILED = "could not bind ";
inline constexpr std::string_view SIGN_IN_NO_BROWSER = "could not open the system browser";
inline constexpr std::string_view SIGN_IN_CONFIG_FAILED = "listener config failed: ";
inline constexpr std::string_view SIGN_IN_ACCEPT_FAILED = "accept failed: ";
inline constexpr std::string_view SIGN_IN_TIMED_OUT = "timed out";
inline constexpr std::string_view SIGN_IN_TASK_FAILED = "oauth task failed: ";

}  // namespace vl::host
