/*
 * config.cpp - etc/tw.conf: defaults, the commented default file, parsing
 * (inih) and checking.
 *
 * One table describes every key; the defaults, the default file, the
 * parser and the checks are all driven by it. A bad line or value never
 * stops start-up: it is logged with its line number and the key keeps its
 * default.
 */
#include "RAdev.h"
#include "internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <ini.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns the text of etc/tw.conf into a TWConfig in two passes that share the presentKeys bit mask.
// TWReadConfiguration loads the file into memory, then inih pulls lines from readLine and hands
// values to handleValue, which stores good ones and marks the keys it has seen.
// TWCheckAndUpdateConfig must run after it: it gives unmarked keys their defaults and checks the
// stored values again, including where file settings point, which the parser does not do. After a
// failed read the mask is zero, so the second pass alone yields a full set of defaults.
const char kSource[] = "config";

/* Longest line handed to the parser; longer lines are refused. */
constexpr size_t kMaxLine = 4096;
/* Larger files are read only this far. */
constexpr size_t kMaxFile = 1u << 20;

enum class Kind { Text, Int32, Int64 };

// One row of the key table. The field it describes is reached by byte offset, so kind, offset and
// textSize must match the real member of TWConfig; nothing checks this at run time.
struct Key {
    const char *section;
    const char *name;
    Kind kind;
    size_t offset;
    size_t textSize;        /* Text: size of the field */
    bool mayBeEmpty;        /* Text */
    const char *textDefault;
    // Both bounds are inclusive, and the three numbers are 0 and unread for Text keys.
    int64_t numDefault, min, max;
    const char *comment;
    int fileRole;           /* Text naming a file: its TWFileRole; -1 otherwise */
    int (*syntax)(const char *);   /* Text of a fixed form: 1 when a non-empty value has it */
    const char *notSyntax;  /* what a value of the wrong form "is" */
};

// Offset and size come from the same field name, so they cannot disagree. The field has to be a
// char array: for a pointer, sizeof would give the pointer's own size and setDefault would write
// text over it.
#define TEXT_KEY(sec, key, field, empty, def, comment) \
    {sec, key, Kind::Text, offsetof(TWConfig, field), sizeof(TWConfig::field), empty, def, 0, 0, 0, comment, -1, \
     nullptr, nullptr}
#define FORM_KEY(sec, key, field, empty, def, syntax, notSyntax, comment) \
    {sec, key, Kind::Text, offsetof(TWConfig, field), sizeof(TWConfig::field), empty, def, 0, 0, 0, comment, -1, \
     syntax, notSyntax}
// The role is not looked at while parsing. A path that is well formed as text is stored by
// handleValue and may still be replaced by TWCheckAndUpdateConfig.
#define PATH_KEY(sec, key, field, role, empty, def, comment) \
    {sec, key, Kind::Text, offsetof(TWConfig, field), sizeof(TWConfig::field), empty, def, 0, 0, 0, comment, role, \
     nullptr, nullptr}
// The kind must fit the width of the field: Int64 on a 32-bit field would read and write four
// bytes of its neighbour. For Int32, the bounds must also fit 32 bits, since setNumField narrows
// the value.
#define NUM_KEY(sec, key, kind, field, def, lo, hi, comment) \
    {sec, key, kind, offsetof(TWConfig, field), 0, false, nullptr, def, lo, hi, comment, -1, nullptr, nullptr}

// A key's index here is its bit in presentKeys: [server] port is at index 3, so its bit is 1u << 3
// = 8. Keys of one section must stay together, because defaultFileText writes a new section
// heading whenever the section changes from one row to the next.
const Key kKeys[] = {
    PATH_KEY("database", "path", databasePath, TW_FILE_DATA, false, "db/server.db",
             "The server database: a file in db/, log/ or lock/ (relative to the installation unless absolute)."),
    NUM_KEY("database", "busy_timeout_ms", Kind::Int32, databaseBusyTimeoutMs, 5000, 100, 600000,
            "How long a statement waits while another process holds the database (ms)."),
    NUM_KEY("database", "ready_wait_s", Kind::Int32, databaseReadyWaitS, 60, 1, 3600,
            "How long start-up waits for the database to become writable (s)."),
    NUM_KEY("server", "port", Kind::Int32, serverPort, 9100, 1, 65535, "The port the image server listens on."),
    NUM_KEY("server", "restart_delay_s", Kind::Int32, serverRestartDelayS, 10, 1, 3600,
            "Wait after an unexpected exit before the server is started again (s)."),
    PATH_KEY("log", "file", logFile, TW_FILE_DATA, false, "log/server.log",
             "The library's log file: a file in log/, db/ or lock/."),
    NUM_KEY("log", "max_size", Kind::Int64, logMaxSize, 52428800, 4096, INT64_C(1000000000000),
            "Size at which the log file is rotated (bytes)."),
    NUM_KEY("log", "backups", Kind::Int32, logBackups, 10, 0, 100,
            "Rotated log files kept (file.1 is the newest)."),
    TEXT_KEY("mail", "login", mailLogin, true, "",
             "Login for the mail server named by login_server; empty: no login."),
    FORM_KEY("mail", "login_server", mailLoginServer, true, "", TWMailServerIsValid, "is not HOST or HOST:PORT",
             "The mail server (HOST or HOST:PORT, port 25 when none is given) that login and password_file are "
             "for. They are sent to no other server: mail that the database routes elsewhere goes without a "
             "login. Empty: the login is sent nowhere."),
    PATH_KEY("mail", "password_file", mailPasswordFile, TW_FILE_CONFIG, true, "",
             "File in etc/ holding the mail password: the administrator's (owner root or the installation's "
             "owner), writable by its owner alone, readable by nobody else but etc/'s group (e.g. 0640), a "
             "regular file, not a link."),
    PATH_KEY("mail", "ca_file", mailCaFile, TW_FILE_CONFIG, true, "",
             "CA certificates (PEM, a file in etc/ of at most 1 MiB, the administrator's like password_file, "
             "not a link) that alone are trusted for the mail server's certificate; empty: the system's store. "
             "With a login, mail is sent only over TLS."),
    NUM_KEY("mail", "connect_timeout_s", Kind::Int32, mailConnectTimeoutS, 10, 1, 300,
            "Time allowed to connect to the mail server (s)."),
    NUM_KEY("mail", "transfer_timeout_s", Kind::Int32, mailTransferTimeoutS, 60, 1, 3600,
            "Time allowed for one delivery (s)."),
    NUM_KEY("mail", "retry_first_s", Kind::Int32, mailRetryFirstS, 30, 1, 86400,
            "First wait before a failed delivery is retried (s); it doubles each time."),
    NUM_KEY("mail", "retry_max_s", Kind::Int32, mailRetryMaxS, 1800, 1, 86400, "Longest wait between retries (s)."),
    NUM_KEY("mail", "expire_s", Kind::Int32, mailExpireS, 86400, 60, 2592000,
            "Undelivered mail is dropped after this long (s)."),
    NUM_KEY("mail", "crash_notice_limit", Kind::Int32, mailCrashNoticeLimit, 3, 1, 1000,
            "Crash notices mailed one by one within crash_notice_window_s; further crashes in that window are "
            "counted and mailed as one digest when it ends or the server has run a minute past the restart "
            "delay without crashing."),
    NUM_KEY("mail", "crash_notice_window_s", Kind::Int32, mailCrashNoticeWindowS, 3600, 60, 86400,
            "The window of crash_notice_limit (s)."),
    PATH_KEY("status", "file", statusFile, TW_FILE_DATA, true, "log/servermanager.prom",
             "The console's status for monitoring and twadmin status (Prometheus text format, rewritten "
             "every second; a file in log/, db/ or lock/); empty: none."),
    NUM_KEY("service", "restart_on_crash", Kind::Int32, serviceRestartOnCrash, 1, 0, 1,
            "The supervisor without a window (serverd): 1 starts the server again restart_delay_s after an "
            "unexpected exit, 0 leaves it stopped."),
    NUM_KEY("service", "cluster_node", Kind::Int32, serviceClusterNode, 0, 0, 1,
            "The supervisor: 1 runs bin/kxslave.exe (a cluster node) instead of bin/kxserver.exe."),
    NUM_KEY("service", "safe_mode", Kind::Int32, serviceSafeMode, 0, 0, 1,
            "The supervisor: 1 starts the server in safe mode (never a cluster node)."),
};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];
// presentKeys is tested and set with 1u << index, and shifting a 32-bit value by 32 or more is
// undefined.
static_assert(kKeyCount <= 32, "presentKeys has 32 bits");

#undef TEXT_KEY
#undef FORM_KEY
#undef PATH_KEY
#undef NUM_KEY

char *textField(TWConfig *c, const Key &k) { return reinterpret_cast<char *>(c) + k.offset; }

int64_t numField(const TWConfig *c, const Key &k) {
    const char *p = reinterpret_cast<const char *>(c) + k.offset;
    if (k.kind == Kind::Int64) return *reinterpret_cast<const int64_t *>(p);
    return *reinterpret_cast<const int32_t *>(p);
}

// Does no range check of its own. Callers pass a table default or a number that numberProblem has
// accepted, so the cast to 32 bits loses nothing.
void setNumField(TWConfig *c, const Key &k, int64_t v) {
    char *p = reinterpret_cast<char *>(c) + k.offset;
    if (k.kind == Kind::Int64) *reinterpret_cast<int64_t *>(p) = v;
    else *reinterpret_cast<int32_t *>(p) = static_cast<int32_t>(v);
}

// Used for initial values and also to undo a rejected one. For text, snprintf keeps the result
// terminated within textSize, cutting a default that would not fit.
void setDefault(TWConfig *c, const Key &k) {
    if (k.kind == Kind::Text) {
        snprintf(textField(c, k), k.textSize, "%s", k.textDefault);
    } else {
        setNumField(c, k, k.numDefault);
    }
}

std::string defaultText(const Key &k) {
    if (k.kind == Kind::Text) return k.textDefault;
    return std::to_string(k.numDefault);
}

/* A short, printable rendering of untrusted bytes for the log. */
std::string shown(const char *p, size_t n) {
    // The limit counts input bytes, not output: 60 bytes that all need escaping become 240
    // characters before the quotes and dots are added.
    constexpr size_t kShown = 60;
    std::string out = "\"";
    for (size_t i = 0; i < n && i < kShown; ++i) {
        // Without the unsigned conversion a byte of 0x80 or more could be negative, and %02x would
        // print it sign-extended instead of as two digits.
        unsigned char ch = static_cast<unsigned char>(p[i]);
        // The quote and the backslash are escaped too, so the closing quote in a log line is
        // unambiguous: a"b is shown as "a\x22b".
        if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    if (n > kShown) out += "...";
    return out + "\"";
}

/* Why a text value cannot be used, or null. */
const char *textProblem(const Key &k, const char *value, size_t len) {
    if (len == 0 && !k.mayBeEmpty) return "is empty";
    // len leaves out the terminating NUL, so a value of exactly textSize bytes would have no room
    // for it.
    if (len >= k.textSize) return "is too long";
    for (size_t i = 0; i < len; ++i) {
        unsigned char ch = static_cast<unsigned char>(value[i]);
        // Tabs pass, and so do bytes from 0x80 up, which lets UTF-8 text through.
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return "holds control characters";
    }
    // The syntax function gets no length, so value must be NUL-terminated. An empty value that
    // mayBeEmpty allows skips the test.
    if (len > 0 && k.syntax && !k.syntax(value)) return k.notSyntax;
    return nullptr;
}

/* Why a number cannot be used, or null; *out receives it. */
const char *numberProblem(const Key &k, const char *value, int64_t *out) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(value, &end, 10);
    // The number must reach the end of the value: "10s" stops at the s and is refused, as is
    // "0x10" at the x. An empty value leaves end at value and is refused as well.
    if (end == value || *end != '\0') return "is not a number";
    // errno was cleared beforehand because strtoll sets it on overflow but does not reset it on
    // success.
    if (errno == ERANGE || v < k.min || v > k.max) return "is out of range";
    *out = v;
    return nullptr;
}

// Section and name match without regard to case. *index is written on a match alone and is the bit
// number for presentKeys.
const Key *findKey(const char *section, const char *name, int *index) {
    for (int i = 0; i < kKeyCount; ++i) {
        if (strcasecmp(kKeys[i].section, section) == 0 && strcasecmp(kKeys[i].name, name) == 0) {
            *index = i;
            return &kKeys[i];
        }
    }
    return nullptr;
}

// State of one parse, handed to inih both as the stream and as the user pointer. That is how
// handleValue can log the line number that readLine counted. The text is borrowed and must outlive
// the parse.
struct Parse {
    TWConfig *config;
    const char *path;
    const std::string *text;
    size_t pos;
    int line;
};

// Despite its name, fmt is a plain prefix. The joined text goes through "%s", so a percent sign in
// a configuration value is not taken as a conversion.
void warn(const Parse &p, const char *fmt, const std::string &what) {
    TWLogMessage(kSource, "TWReadConfiguration", TW_LOG_WARNING, 1, 1, "%s line %d: %s", p.path, p.line,
                 (std::string(fmt) + what).c_str());
}

/* Is this (whitespace-stripped) line something inih understands: blank,
 * comment, "[section]" or "name = value" / "name: value"? */
bool wellFormed(const char *s, size_t n) {
    if (n == 0 || s[0] == ';' || s[0] == '#') return true;
    if (s[0] == '[') return memchr(s, ']', n) != nullptr;
    // s ends at n but is not terminated there, so the scan can run on into later lines. A
    // separator found at or beyond n belongs to another line and does not count.
    size_t sep = strcspn(s, "=:");
    if (sep >= n) return false;
    for (size_t i = 0; i < sep; ++i)
        if (s[i] != ' ' && s[i] != '\t') return true;  /* a name before the separator */
    return false;
}

/* inih's fgets-style reader. It hands inih only lines it can take: a line
 * holding NUL bytes, a line too long, or a malformed line is logged here
 * (inih would report only the first error) and passed on as a blank line. */
char *readLine(char *str, int num, void *stream) {
    Parse &p = *static_cast<Parse *>(stream);
    const std::string &t = *p.text;
    // This ends the parse. In "a=1\nb=2" (7 bytes) the first line moves pos to 4; the second has
    // no newline, so eol is 7 and pos becomes 8, past the end.
    if (p.pos >= t.size()) return nullptr;
    size_t eol = t.find('\n', p.pos);
    if (eol == std::string::npos) eol = t.size();
    const char *s = t.data() + p.pos;
    size_t n = eol - p.pos;
    p.pos = eol + 1;
    // Refused and blank lines count too, which keeps the logged numbers equal to those an editor
    // shows.
    ++p.line;
    // Accepts files with CRLF line ends.
    if (n > 0 && s[n - 1] == '\r') --n;
    /* Leading white space would make inih read a continuation line. */
    while (n > 0 && (*s == ' ' || *s == '\t')) ++s, --n;

    // The NUL test comes first because wellFormed searches with strcspn, which would stop at the
    // NUL and judge just the part before it. The length test needs n + 3 bytes: the newline, the
    // NUL and one spare, so a 4096-byte buffer takes lines of up to 4093 bytes.
    const char *problem = nullptr;
    if (memchr(s, '\0', n)) problem = "NUL bytes in line, ignored: ";
    else if (n + 3 > static_cast<size_t>(num)) problem = "line too long, ignored: ";
    else if (!wellFormed(s, n)) problem = "malformed line, ignored: ";
    if (problem) {
        warn(p, problem, shown(s, n));
        // The line is emptied, not skipped, so inih gets one line per call and parsing goes on
        // behind the bad one.
        n = 0;
    }
    memcpy(str, s, n);
    str[n] = '\n';
    str[n + 1] = '\0';
    return str;
}

// Called by inih for a name and value it has split from the line readLine last returned. When a
// key occurs twice the later line wins, even if its value is bad: the key then goes back to its
// default, not to the earlier value.
int handleValue(void *user, const char *section, const char *name, const char *value) {
    Parse &p = *static_cast<Parse *>(user);
    int index = 0;
    const Key *k = findKey(section, name, &index);
    if (!k) {
        warn(p, "unknown key, ignored: ", std::string("[") + section + "] " + shown(name, strlen(name)));
        // inih takes 0 as an error, so 1 is returned for unknown keys and bad values as well; they
        // have been logged by then.
        return 1;
    }
    // Marked before the value is judged. A bad value is logged here with its line, and without the
    // mark TWCheckAndUpdateConfig would report the same key again as missing.
    p.config->presentKeys |= 1u << index;
    size_t len = strlen(value);
    const char *problem;
    int64_t number = 0;
    if (k->kind == Kind::Text) {
        problem = textProblem(*k, value, len);
        if (!problem) memcpy(textField(p.config, *k), value, len + 1);
    } else {
        problem = numberProblem(*k, value, &number);
        if (!problem) setNumField(p.config, *k, number);
    }
    if (problem) {
        setDefault(p.config, *k);
        std::string detail = std::string("[") + k->section + "] " + k->name + " = " + shown(value, len) + " " +
                             problem;
        // Depends on the exact wording numberProblem returns. For port = 70000 the warning reads
        // [server] port = "70000" is out of range 1..65535; using the default "9100".
        if (k->kind != Kind::Text && strcmp(problem, "is out of range") == 0)
            detail += " " + std::to_string(k->min) + ".." + std::to_string(k->max);
        warn(p, "", detail + "; using the default " + shown(defaultText(*k).c_str(), defaultText(*k).size()));
    }
    return 1;
}

/* Reads a regular file only: opening a FIFO for reading would wait for a
 * writer for ever, and a device could hand out bytes without end. On
 * failure *why says what went wrong. */
bool readFile(const char *path, std::string *out, bool *cut, std::string *why) {
    // O_NONBLOCK keeps the open itself from hanging on a FIFO, before fstat can tell what it is.
    // The checks below work on the descriptor, so what they examine is the very file that is then
    // read, even if the path is replaced meanwhile.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *why = strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "it is a folder, not a regular file" : "it is not a regular file";
        close(fd);
        return false;
    }
    /* The configuration names the files the programs write: one that a
     * member of the group, or anyone else, could have written is not
     * obeyed. */
    char refusal[TW_PATH_MAX + 200];
    // Comes before the first read, so no byte of a refused file reaches the parser.
    if (TWCheckOpenFile(fd, path, TW_FILE_CONFIG, refusal, sizeof refusal) != 0) {
        *why = std::string("not trusted: ") + refusal;
        close(fd);
        return false;
    }
    /* Reads of a regular file never wait; plain blocking reads from here. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char chunk[65536];
    *cut = false;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        // The subtraction cannot wrap: out starts empty, and the loop is left as soon as it holds
        // kMaxFile bytes.
        size_t take = std::min(static_cast<size_t>(n), kMaxFile - out->size());
        out->append(chunk, take);
        if (out->size() >= kMaxFile) {
            *cut = true;
            break;
        }
    }
    close(fd);
    return true;
}

// Builds the file from the same table the parser uses. The port, for example, gives "; The port
// the image server listens on. Range 1..65535." and then "port = 9100". A key's comment goes out
// as one line behind a single ';', so it must not contain a newline.
std::string defaultFileText() {
    std::string s =
        "; tw.conf - configuration of the server library.\n"
        "; Each line is \"key = value\"; lines starting with ';' or '#' are comments.\n"
        "; Every key is listed with its default value. A key that is missing or\n"
        "; whose value is not valid takes its default.\n";
    const char *section = "";
    for (const Key &k : kKeys) {
        if (strcmp(section, k.section) != 0) {
            section = k.section;
            s += std::string("\n[") + section + "]\n";
        }
        s += std::string("; ") + k.comment;
        if (k.kind != Kind::Text) s += " Range " + std::to_string(k.min) + ".." + std::to_string(k.max) + ".";
        s += std::string("\n") + k.name + " = " + defaultText(k) + "\n";
    }
    return s;
}

} /* namespace */

// The memset also clears presentKeys, so a TWCheckAndUpdateConfig straight afterwards regards the
// keys as missing and logs them.
void twConfigSetDefaults(TWConfig *config) {
    memset(config, 0, sizeof *config);
    for (const Key &k : kKeys) setDefault(config, k);
}

int TWCreateDefaultConfigFile(const char *path) {
    if (!path) return -1;
    // O_EXCL makes an existing file, or a link of that name, a failure, so an administrator's
    // edited configuration is not overwritten.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    // The mode given to open is reduced by the umask: with 077 the file would be 0600 and its
    // group could not read it.
    fchmod(fd, 0640);
    std::string text = defaultFileText();
    const char *p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0 && ok) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write may take just part of the text, and the loop then carries on with the rest. A
        // result of 0 counts as failure, so the loop cannot spin without progress.
        ok = n > 0;
        if (ok) p += n, left -= static_cast<size_t>(n);
    }
    // close stands first so that it runs after a failed write too, and its own error, which can be
    // a delayed write error, counts as failure.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // Removes a file this call created, since O_EXCL ruled out an earlier one.
        unlink(path);  /* no half-written configuration */
        return -1;
    }
    return 0;
}

// Returns -1 when the file cannot be used at all, but 0 even if lines or values in it were
// refused. Keys the file does not mention keep whatever the field held before, until
// TWCheckAndUpdateConfig sets them.
int TWReadConfiguration(TWConfig *config, const char *path) {
    if (!config || !path) return -1;
    // Cleared before the read, so marks from an earlier file cannot hide keys that this one lacks.
    config->presentKeys = 0;
    std::string text;
    bool cut = false;
    std::string why;
    if (!readFile(path, &text, &cut, &why)) {
        TWLogMessage(kSource, "TWReadConfiguration", TW_LOG_ERROR, 1, 1, "Cannot read %s: %s",
                     path, why.c_str());
        return -1;
    }
    if (cut)
        TWLogMessage(kSource, "TWReadConfiguration", TW_LOG_WARNING, 1, 1,
                     "%s is larger than %zu bytes; the rest is ignored", path, kMaxFile);

    /* inih keeps its options in globals; nothing else in the process uses
     * it, but two readers must not race on them. */
    static std::mutex parserMutex;
    std::lock_guard<std::mutex> guard(parserMutex);
    // With the heap buffer fixed at kMaxLine and not allowed to grow, the num that readLine
    // receives is its limit for a line.
    ini_use_stack = false;
    ini_allow_realloc = false;
    ini_max_line = static_cast<int>(kMaxLine);
    ini_initial_alloc = static_cast<int>(kMaxLine);  /* the heap buffer's size */
    ini_allow_multiline = false;
    Parse parse{config, path, &text, 0, 0};
    ini_parse_stream(readLine, &parse, handleValue, &parse);
    return 0;
}

// Returns how many keys were replaced, 0 for a null config. It works on the fields themselves, so
// it also catches values changed since the file was read.
int TWCheckAndUpdateConfig(TWConfig *config) {
    if (!config) return 0;
    int changed = 0;
    for (int i = 0; i < kKeyCount; ++i) {
        const Key &k = kKeys[i];
        const char *problem = nullptr;
        std::string value;
        // Declared outside the branches because problem may point into it until the message is
        // logged.
        char why[TW_TEXT_MAX];
        if (!(config->presentKeys & (1u << i))) {
            problem = "is missing";
        } else if (k.kind == Kind::Text) {
            char *field = textField(config, k);
            // The bounded length copes with a field that has lost its terminator. That case is
            // settled before textProblem, whose syntax function reads up to a NUL.
            size_t len = strnlen(field, k.textSize);
            value = shown(field, len);
            problem = len == k.textSize ? "is not terminated" : textProblem(k, field, len);
            /* A setting is no licence to write, or read as a secret, a
             * file outside the installation's own folders. */
            if (!problem && k.fileRole >= 0 &&
                TWCheckSettingPath(field, static_cast<TWFileRole>(k.fileRole), why, sizeof why) != 0) {
                value.clear();
                problem = why;
            }
        } else {
            int64_t v = numField(config, k);
            value = std::to_string(v);
            if (v < k.min || v > k.max) problem = "is out of range";
        }
        if (!problem) continue;
        setDefault(config, k);
        // Marks the key as set, so a second call does not report it missing again.
        config->presentKeys |= 1u << i;
        ++changed;
        // An empty value drops the " = " part: a missing port gives "[server] port is missing;
        // using the default 9100", a bad one "[server] port = 70000 is out of range; using the
        // default 9100".
        TWLogMessage(kSource, "TWCheckAndUpdateConfig", TW_LOG_WARNING, 1, 1, "[%s] %s%s%s %s; using the default %s",
                     k.section, k.name, value.empty() ? "" : " = ", value.c_str(), problem, defaultText(k).c_str());
    }
    return changed;
}
