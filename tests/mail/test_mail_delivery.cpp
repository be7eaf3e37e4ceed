/*
 * Delivery of mail through mailSend to a real SMTP server on 127.0.0.1.
 */
#include "RAdev.h"
#include "internal.h"
#include "log_capture.h"
#include "mailmessage.h"
#include "scratch_dir.h"
#include "smtp_test_server.h"
#include "twplatform.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <regex>

namespace {

const char kFrom[] = "console@print.example";
const char kTo[] = "operator@example.org";

class MailDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        std::filesystem::create_directory(dir_ + "/received");
        server_ = std::make_unique<SmtpTestServer>(dir_ + "/received");
        dbPath_ = dir_ + "/server.db";
        logPath_ = dir_ + "/server.log";
        ServerGlobals *g = TWInitGlobals();
        ASSERT_NE(g, nullptr);
        config_ = &g->config;
        config_->mailConnectTimeoutS = 2;
        config_->mailTransferTimeoutS = 5;
        config_->mailRetryFirstS = 1;
        config_->mailRetryMaxS = 1;
        config_->mailExpireS = 3600;
        config_->mailLogin[0] = 0;
        config_->mailPasswordFile[0] = 0;
        config_->mailCaFile[0] = 0;
        ASSERT_EQ(TWLogOpen(logPath_.c_str(), 1 << 20, 1), 0);
        log_ = std::make_unique<LogCapture>();
        ASSERT_EQ(TWInitDB(g, dbPath_.c_str(), 0), 0);
        ASSERT_EQ(TWMailStart(), 0);
    }

    void TearDown() override {
        TWMailShutdown();
        TWCloseDB();
        log_.reset();
        TWLogClose();
        server_.reset();
    }

    /* Lines handed to log clients that contain all of the given words. */
    int clientLines(std::initializer_list<std::string> words) {
        std::vector<std::string> log = log_->messages();
        return (int)std::count_if(log.begin(), log.end(), [&](const std::string &l) {
            return std::all_of(words.begin(), words.end(), [&](const std::string &w) { return l.find(w) != l.npos; });
        });
    }
    std::string clientLog() { return log_->all(); }
    std::string logFile() {
        TWLogFlush();
        return server_->readFile(logPath_);
    }

    int64_t spool(const std::string &server, const std::string &subject, const std::string &body,
                  const char *to = kTo) {
        int64_t id = -1;
        EXPECT_EQ(TWMailSpool(server.c_str(), kFrom, to, subject.c_str(), body.c_str(), &id), 0);
        return id;
    }

    /* The queued entry of id once it has failed at least once; false when
     * that did not happen within 20 s. */
    bool waitForFailedAttempt(int64_t id, TWMailQueueEntry *out, std::string *error) {
        for (int i = 0; i < 400; ++i) {
            TWMailQueueEntry *list = nullptr;
            EXPECT_EQ(TWMailQueueList(&list), 0);
            for (TWMailQueueEntry *e = list; e; e = e->next)
                if (e->id == id && e->attempts > 0) {
                    *out = *e;
                    *error = e->lastError;
                    TWMailQueueFree(list);
                    return true;
                }
            TWMailQueueFree(list);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    ScratchDir scratch_{"twmail-"};
    std::string dir_ = scratch_.path(), dbPath_, logPath_;
    std::unique_ptr<SmtpTestServer> server_;
    TWConfig *config_ = nullptr;
    std::unique_ptr<LogCapture> log_;   /* what reaches log clients */
};

/* The header block of a raw message, split into unfolded fields. */
std::vector<std::string> headerFields(const std::string &eml) {
    std::vector<std::string> fields;
    size_t end = eml.find("\r\n\r\n");
    size_t pos = 0;
    while (pos < end) {
        size_t eol = eml.find("\r\n", pos);
        std::string line = eml.substr(pos, eol - pos);
        if (!line.empty() && line[0] == ' ' && !fields.empty())
            fields.back() += line;
        else
            fields.push_back(line);
        pos = eol + 2;
    }
    return fields;
}

std::string computerDomain() {
    char host[TW_HOSTNAME_MAX];
    TWPlatformGetComputerName(host, sizeof host);
    return twMailDomainOf(host);
}

struct BodyCase {
    const char *name;
    std::string subject;
    std::string body;
    std::string expectedSubject;   /* decoded by the server, UTF-8 */
    std::string expectedBody;      /* decoded by the server */
};

TEST_F(MailDelivery, MessagesArriveWithTheirHeadersAndTheCallersBody) {
    ASSERT_TRUE(server_->start("accept"));
    std::string longLine(2500, 'x');
    std::string longUtf8Subject;
    for (int i = 0; i < 200; ++i)
        longUtf8Subject += "\xc3\xbc";   // ü
    const std::vector<BodyCase> cases = {
        {"crash notice, ASCII", "Corvane on HOST has crashed",
         "The Corvane 5.2 server running on HOST has crashed\n\nRegards,\n\nCorvane 5.2\n",
         "Corvane on HOST has crashed",
         "The Corvane 5.2 server running on HOST has crashed\r\n\r\nRegards,\r\n\r\nCorvane 5.2\r\n"},
        {"UTF-8 text", "Dr\xc3\xbc" "cker auf H\xc3\xb6st", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 Stra\xc3\x9f" "e\n",
         "Dr\xc3\xbc" "cker auf H\xc3\xb6st", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 Stra\xc3\x9f" "e\r\n"},
        {"Latin-1 text becomes UTF-8", "Caf\xe9", "d\xe9j\xe0 vu\n", "Caf\xc3\xa9", "d\xc3\xa9j\xc3\xa0 vu\r\n"},
        {"CR LF and lone CR line ends", "ends", "one\r\ntwo\rthree\n", "ends", "one\r\ntwo\r\nthree\r\n"},
        {"no line end at the end", "tail", "last line", "tail", "last line"},
        {"dots, From, equals and trailing blanks", "dots",
         ".\n..leading dots\nFrom here\na=b \t\n  \n", "dots", ".\r\n..leading dots\r\nFrom here\r\na=b \t\r\n  \r\n"},
        {"a line longer than SMTP allows", "long", longLine + "\n", "long", longLine + "\r\n"},
        {"long non-ASCII subject", longUtf8Subject, "x\n", longUtf8Subject, "x\r\n"},
        {"empty body", "empty", "", "empty", ""},
    };
    std::vector<int64_t> ids;
    for (auto &c : cases)
        ids.push_back(spool(server_->address(), c.subject, c.body));
    for (int64_t id : ids) {
        char reason[512];
        EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DELIVERED) << reason;
    }
    ASSERT_EQ(server_->waitForMessages((int)cases.size(), 20000), (int)cases.size());

    const std::regex date(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})");
    const std::regex messageId("Message-ID: <[^<>@ ]+@" + computerDomain() + ">");
    std::vector<std::string> seenIds;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        int n = (int)i + 1;   // delivered in spool order
        std::string eml = server_->file(n, "eml");
        EXPECT_EQ(server_->file(n, "body"), cases[i].expectedBody);
        EXPECT_EQ(server_->file(n, "subject"), cases[i].expectedSubject);
        EXPECT_EQ(server_->file(n, "envelope"), std::string("MAIL FROM:") + kFrom + "\nRCPT TO:" + kTo + "\n");

        std::vector<std::string> f = headerFields(eml);
        ASSERT_EQ(f.size(), 8u) << eml.substr(0, 400);
        EXPECT_TRUE(std::regex_match(f[0], date)) << f[0];
        EXPECT_EQ(f[1], std::string("From: ") + kFrom);
        EXPECT_EQ(f[2], std::string("To: ") + kTo);
        EXPECT_EQ(f[3].rfind("Subject: ", 0), 0u);
        EXPECT_TRUE(std::regex_match(f[4], messageId)) << f[4];
        EXPECT_EQ(f[5], "MIME-Version: 1.0");
        EXPECT_EQ(f[6], "Content-Type: text/plain; charset=UTF-8");
        EXPECT_EQ(f[7], "Content-Transfer-Encoding: quoted-printable");
        seenIds.push_back(f[4]);

        // Nothing but CR LF line ends, no line beyond the SMTP limit, and
        // nothing 8-bit on the wire.
        size_t pos = 0, eol;
        while ((eol = eml.find('\n', pos)) != std::string::npos) {
            EXPECT_TRUE(eol > 0 && eml[eol - 1] == '\r') << "bare LF at " << eol;
            EXPECT_LE(eol - pos, 1000u);
            pos = eol + 1;
        }
        EXPECT_TRUE(std::none_of(eml.begin(), eml.end(), [](char c) { return (unsigned char)c >= 0x80; }));
    }
    EXPECT_EQ(cases[0].subject, headerFields(server_->file(1, "eml"))[3].substr(9)) << "ASCII subject is sent as is";
    std::sort(seenIds.begin(), seenIds.end());
    EXPECT_EQ(std::unique(seenIds.begin(), seenIds.end()), seenIds.end()) << "Message-IDs repeat";

    std::string log = logFile();
    size_t delivered = 0;
    for (size_t p = 0; (p = log.find(std::string("Mail to ") + kTo + " delivered", p)) != std::string::npos; ++p)
        ++delivered;
    EXPECT_EQ(delivered, cases.size()) << "one log line per delivery";
}

struct Refusal {
    const char *name;
    const char *server;
    const char *from;
    const char *to;
    const char *subject;
    const char *field;   /* the word the log line names */
};

TEST_F(MailDelivery, UnsafeInputIsRefusedAndNothingReachesTheServer) {
    ASSERT_TRUE(server_->start("accept"));
    std::string srv = server_->address();
    const std::vector<Refusal> cases = {
        {"CR LF in recipient", srv.c_str(), kFrom, "a@example.org\r\nRCPT TO:<evil@x.org>", "s", "recipient"},
        {"LF in recipient", srv.c_str(), kFrom, "a@example.org\nBcc: evil@x.org", "s", "recipient"},
        {"CR in sender", srv.c_str(), "me@example.org\rMAIL FROM:<evil@x.org>", kTo, "s", "sender"},
        {"LF in sender", srv.c_str(), "me@example.org\nBcc: evil@x.org", kTo, "s", "sender"},
        {"CR LF in subject", srv.c_str(), kFrom, kTo, "Hello\r\nBcc: evil@x.org", "subject"},
        {"lone LF in subject", srv.c_str(), kFrom, kTo, "Hello\n\nfake body", "subject"},
        {"display name", srv.c_str(), kFrom, "Eve <eve@x.org>", "s", "recipient"},
        {"two at signs", srv.c_str(), kFrom, "a@b@x.org", "s", "recipient"},
        {"angle bracket", srv.c_str(), kFrom, "a@x.org>", "s", "recipient"},
        {"no domain", srv.c_str(), kFrom, "operator@", "s", "recipient"},
        {"empty recipient", srv.c_str(), kFrom, "", "s", "recipient"},
        {"null sender", srv.c_str(), nullptr, kTo, "s", "sender"},
        {"sender with port", srv.c_str(), "nobody@mail.example:25", kTo, "s", "sender"},
        {"server with path", "127.0.0.1:25/evil", kFrom, kTo, "s", "mail server"},
        {"server with line end", "mail.example\r\nHELO x", kFrom, kTo, "s", "mail server"},
        {"server port out of range", "mail.example:70000", kFrom, kTo, "s", "mail server"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int before = clientLines({"Mail not sent"});
        EXPECT_EQ(mailSend(c.server, c.from, c.to, nullptr, c.subject, "body\n", 0), -1);
        EXPECT_EQ(clientLines({"Mail not sent"}) - before, 1) << clientLog();
        EXPECT_EQ(clientLines({"Mail not sent", std::string("the ") + c.field + " "}) , 1) << clientLog();
        log_->clear();
    }
    TWMailQueueEntry *list = nullptr;
    ASSERT_EQ(TWMailQueueList(&list), 0);
    EXPECT_EQ(list, nullptr) << "a refused message was spooled";
    TWMailQueueFree(list);

    // A valid message afterwards is the only one the server ever sees.
    EXPECT_EQ(mailSend(srv.c_str(), kFrom, kTo, nullptr, "control", "body\n", 0), 0);
    ASSERT_EQ(server_->waitForMessages(1, 20000), 1);
    EXPECT_EQ(server_->file(1, "subject"), "control");
    EXPECT_EQ(server_->count(), 1);
}

TEST_F(MailDelivery, MailSentWhileTheServerIsDownArrivesOnceItIsUp) {
    int port = SmtpTestServer::freePort();
    std::string srv = "127.0.0.1:" + std::to_string(port);
    int64_t id = spool(srv, "while down", "queued\n");
    TWMailQueueEntry entry;
    std::string error;
    ASSERT_TRUE(waitForFailedAttempt(id, &entry, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(clientLines({"dropped"}), 0) << "a temporary failure dropped the message";

    ASSERT_TRUE(server_->start("accept", port));
    char reason[512];
    EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DELIVERED) << reason;
    ASSERT_EQ(server_->waitForMessages(1, 5000), 1);
    EXPECT_EQ(server_->file(1, "body"), "queued\r\n");
}

TEST_F(MailDelivery, MailSpooledByAnEndedProcessIsDeliveredByTheNextOne) {
    TWMailShutdown();   // this process plays the next console, started later
    int port = SmtpTestServer::freePort();
    std::string srv = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {TW_MAIL_SPOOL_HELPER, dbPath_, srv, kFrom, kTo, "from the first process",
                                     "spooled before the restart\n"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_TRUE(server_->start("accept", port));
    ASSERT_EQ(TWMailStart(), 0);
    TWMailDatabaseOpened(dbPath_.c_str());
    ASSERT_EQ(server_->waitForMessages(1, 20000), 1);
    EXPECT_EQ(server_->file(1, "subject"), "from the first process");
    EXPECT_EQ(server_->file(1, "body"), "spooled before the restart\r\n");
}

TEST_F(MailDelivery, PermanentRefusalDropsTheMessageWithOneLogLine) {
    ASSERT_TRUE(server_->start("reject"));
    int64_t id = spool(server_->address(), "rejected", "body\n");
    char reason[512];
    EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DROPPED);
    EXPECT_NE(std::string(reason).find("550"), std::string::npos) << reason;
    TWLogFlush();
    EXPECT_EQ(clientLines({"dropped"}), 1) << clientLog();
    EXPECT_EQ(clientLines({"dropped", kTo, "550"}), 1) << clientLog();
    TWMailQueueEntry *list = nullptr;
    ASSERT_EQ(TWMailQueueList(&list), 0);
    EXPECT_EQ(list, nullptr) << "a dropped message stays queued";
    TWMailQueueFree(list);
}

TEST_F(MailDelivery, SilentServerIsAbandonedAfterTheTimeOut) {
    ASSERT_TRUE(server_->start("silent"));
    config_->mailConnectTimeoutS = 1;
    config_->mailTransferTimeoutS = 2;
    config_->mailExpireS = 1;   // the first time-out already expires it
    // The call hands the message over while the server hangs the sender.
    int64_t id = spool(server_->address(), "into the void", "body\n");
    char reason[512];
    EXPECT_EQ(TWMailWaitOutcome(id, 30000, reason, sizeof reason), TW_MAIL_DROPPED);
    EXPECT_NE(std::string(reason).find("timed out"), std::string::npos) << reason;
    EXPECT_FALSE(server_->readFile(server_->dir() + "/connections.log").empty()) << "never connected";
    EXPECT_EQ(clientLines({"dropped", kTo}), 1) << clientLog();
}

TEST_F(MailDelivery, ShutdownDuringAHungTransferKeepsTheMessage) {
    ASSERT_TRUE(server_->start("silent"));
    // Time-outs far beyond the test's own limit: only the abort on
    // shutdown lets TWMailShutdown return.
    config_->mailConnectTimeoutS = 300;
    config_->mailTransferTimeoutS = 3600;
    int64_t id = spool(server_->address(), "interrupted", "body\n");
    for (int i = 0; i < 400 && server_->readFile(server_->dir() + "/connections.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(server_->readFile(server_->dir() + "/connections.log").empty());
    TWMailShutdown();

    TWMailDatabaseOpened(dbPath_.c_str());   // look at the spool without a sender
    TWMailQueueEntry *list = nullptr;
    ASSERT_EQ(TWMailQueueList(&list), 0);
    ASSERT_NE(list, nullptr) << "the interrupted message was lost";
    EXPECT_EQ(list->id, id);
    EXPECT_EQ(list->attempts, 0) << "an abort on shutdown is not a failed attempt";
    EXPECT_EQ(list->next, nullptr);
    TWMailQueueFree(list);
}

TEST_F(MailDelivery, MailIsRefusedWhileTheDatabaseIsNotOpen) {
    TWMailShutdown();
    EXPECT_EQ(mailSend("127.0.0.1:25", kFrom, kTo, nullptr, "s", "b", 0), -1);
    EXPECT_EQ(clientLines({"not sent", kTo, "database is not open"}), 1) << clientLog();
}

// The first mail spooled with its id opens the callers' connection: a
// database file gone by then is an error for that mail, and the next one
// tries again.
TEST_F(MailDelivery, DatabaseGoneBeforeTheFirstMailIsReportedForThatMail) {
    const std::string moved = dbPath_ + ".away";
    ASSERT_EQ(rename(dbPath_.c_str(), moved.c_str()), 0);
    int64_t id = -1;
    EXPECT_EQ(TWMailSpool("127.0.0.1:25", kFrom, kTo, "s", "b", &id), -1);
    EXPECT_EQ(clientLines({"not sent", kTo, "cannot be opened"}), 1) << clientLog();
    ASSERT_EQ(rename(moved.c_str(), dbPath_.c_str()), 0);
    EXPECT_EQ(TWMailSpool("127.0.0.1:25", kFrom, kTo, "s", "b", &id), 0) << clientLog();
}

// Another process holds the database's write lock for longer than the
// busy time-out: mailSend still takes the message, and it is spooled and
// delivered once the lock is gone.
TEST_F(MailDelivery, MailHandedOverWhileAnotherProcessHoldsTheWriteLockIsDelivered) {
    TWMailShutdown();   // the sender reads the time-out when it opens the database
    config_->databaseBusyTimeoutMs = 200;
    TWMailDatabaseOpened(dbPath_.c_str());
    ASSERT_EQ(TWMailStart(), 0);
    int port = SmtpTestServer::freePort();
    ASSERT_TRUE(server_->start("accept", port));
    const std::string holder = std::string(TW_PYTHON) +
        " -c 'import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute(\"BEGIN IMMEDIATE\")\n"
        "print(\"locked\", flush=True)\n"
        "time.sleep(2)\n"
        "db.execute(\"COMMIT\")' " + dbPath_;
    FILE *lock = popen(holder.c_str(), "r");
    ASSERT_NE(lock, nullptr);
    char line[16] = {};
    ASSERT_TRUE(fgets(line, sizeof line, lock));
    ASSERT_STREQ(line, "locked\n");
    const std::string srv = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(mailSend(srv.c_str(), kFrom, kTo, nullptr, "while locked", "body\n", 0), 0) << clientLog();
    EXPECT_EQ(pclose(lock), 0);
    ASSERT_EQ(server_->waitForMessages(1, 20000), 1) << clientLog();
    EXPECT_EQ(clientLines({"not sent"}), 0) << clientLog();
}

// A log client that spools mail when it sees a refusal: the spool says its
// refusal after letting go of its lock, so the client's call runs.
TEST_F(MailDelivery, LogClientThatSpoolsMailOnARefusalDoesNotDeadlock) {
    TWMailShutdown();
    TWMailDatabaseOpened(dbPath_.c_str(), true);   // read-only: every mail refused
    struct Reentry {
        int calls = 0;
        int result = 0;
    } reentry;
    int client = LogErrorAddClient(
        [](void *data, const char *, const char *, const char *text) {
            auto *r = static_cast<Reentry *>(data);
            if (strstr(text, "read-only") && r->calls++ == 0) {
                int64_t id = -1;
                r->result = TWMailSpool("127.0.0.1:25", kFrom, kTo, "again", "b", &id);
            }
            return 0;
        },
        &reentry);
    ASSERT_GT(client, 0);
    int64_t id = -1;
    EXPECT_EQ(TWMailSpool("127.0.0.1:25", kFrom, kTo, "s", "b", &id), -1);
    LogErrorRemoveClient(client);
    EXPECT_EQ(reentry.calls, 2) << clientLog();   // its own call's refusal too
    EXPECT_EQ(reentry.result, -1);
}

struct SecretCase {
    mode_t mode;
    bool accepted;
};

class MailLogin : public MailDelivery, public ::testing::WithParamInterface<SecretCase> {};

const char kSecret[] = "s3cret-pw";

/* The login "mailer" with kSecret in a password file of the given mode. */
std::string configureLogin(TWConfig *config, const std::string &dir, mode_t mode) {
    std::string pw = dir + "/smtp.password";
    {
        std::ofstream f(pw);
        f << kSecret << "\n";
    }
    EXPECT_EQ(chmod(pw.c_str(), mode), 0);
    snprintf(config->mailLogin, sizeof config->mailLogin, "mailer");
    snprintf(config->mailPasswordFile, sizeof config->mailPasswordFile, "%s", pw.c_str());
    return pw;
}

TEST_P(MailLogin, PasswordFileIsUsedOnlyWhenPrivate) {
    const std::string secret = kSecret;
    ASSERT_TRUE(server_->start("accept", 0, {"--starttls", "--login", "mailer", "--password", secret}));
    snprintf(config_->mailCaFile, sizeof config_->mailCaFile, "%s/cert.pem", server_->dir().c_str());
    std::string pw = configureLogin(config_, dir_, GetParam().mode);

    int64_t id = spool(server_->address(), "with login", "body\n");
    if (GetParam().accepted) {
        char reason[512];
        EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DELIVERED) << reason;
        EXPECT_EQ(server_->file(1, "auth"), "mailer");
        EXPECT_EQ(server_->file(1, "tls").rfind("TLSv1", 0), 0u) << "the login went out without TLS";
    } else {
        TWMailQueueEntry entry;
        std::string error;
        ASSERT_TRUE(waitForFailedAttempt(id, &entry, &error));
        EXPECT_NE(error.find("0600 or tighter"), std::string::npos) << error;
        EXPECT_EQ(clientLines({pw, "0600 or tighter", "not logging in"}), 1) << clientLog();
        EXPECT_EQ(server_->readFile(server_->dir() + "/auth.log"), "") << "a login was attempted";
        EXPECT_EQ(server_->count(), 0);
    }
    EXPECT_EQ(clientLog().find(secret), std::string::npos) << "the password was logged";
    EXPECT_EQ(logFile().find(secret), std::string::npos) << "the password was logged";
}

INSTANTIATE_TEST_SUITE_P(Modes, MailLogin,
                         ::testing::Values(SecretCase{0644, false}, SecretCase{0640, false},
                                           SecretCase{0604, false}, SecretCase{0600, true},
                                           SecretCase{0400, true}),
                         [](const auto &info) {
                             char name[32];
                             snprintf(name, sizeof name, "mode%04o", (unsigned)info.param.mode);
                             return std::string(name);
                         });

// With a login, the password goes out only inside TLS: a server that
// offers no STARTTLS, or one whose certificate is not trusted, gets
// neither AUTH nor the message, which waits in the spool, and the reason
// is logged once however often it is tried.
struct TlsRefusalCase {
    const char *name;
    std::vector<std::string> serverArgs;
    bool trustCertificate;
    const char *logged;
};

class LoginWithoutTls : public MailDelivery, public ::testing::WithParamInterface<TlsRefusalCase> {};

TEST_P(LoginWithoutTls, NothingIsSentAndTheMailStaysSpooled) {
    const TlsRefusalCase &c = GetParam();
    std::vector<std::string> args = c.serverArgs;
    std::string mode = args.front();
    args.erase(args.begin());
    ASSERT_TRUE(server_->start(mode, 0, args));
    if (c.trustCertificate)
        snprintf(config_->mailCaFile, sizeof config_->mailCaFile, "%s/cert.pem", server_->dir().c_str());
    configureLogin(config_, dir_, 0600);

    int64_t id = spool(server_->address(), "with login", "body\n");
    TWMailQueueEntry entry;
    std::string error;
    ASSERT_TRUE(waitForFailedAttempt(id, &entry, &error));
    EXPECT_NE(error.find(c.logged), std::string::npos) << error;
    // A second attempt (retry_first_s is 1) is not logged again.
    for (int i = 0; i < 200; ++i) {
        TWMailQueueEntry *list = nullptr;
        ASSERT_EQ(TWMailQueueList(&list), 0);
        bool retried = list && list->attempts >= 2;
        TWMailQueueFree(list);
        if (retried)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(clientLines({"kept in the spool", kTo, c.logged}), 1) << clientLog();
    EXPECT_EQ(clientLines({"dropped"}), 0) << clientLog();
    EXPECT_EQ(server_->count(), 0);
    EXPECT_EQ(server_->readFile(server_->dir() + "/auth.log"), "") << "a login was attempted";
    std::string transcript = server_->readFile(server_->dir() + "/transcript.log");
    EXPECT_EQ(transcript.find("AUTH"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("MAIL FROM"), std::string::npos) << transcript;
    // PLAIN and LOGIN would carry it in base64.
    for (const char *secret : {kSecret, "AG1haWxlcgBzM2NyZXQtcHc", "czNjcmV0LXB3"})
        EXPECT_EQ(transcript.find(secret), std::string::npos) << transcript;
    EXPECT_EQ(clientLog().find(kSecret), std::string::npos) << "the password was logged";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LoginWithoutTls,
    ::testing::Values(
        TlsRefusalCase{"plainTextImpostor", {"fake"}, false, "offers no STARTTLS"},
        TlsRefusalCase{"untrustedCertificate",
                       {"accept", "--starttls", "--login", "mailer", "--password", kSecret}, false, "no TLS session"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a login TLS is still used where offered, certificate checked.
TEST_F(MailDelivery, WithoutLoginStartTlsIsUsedWhereOffered) {
    ASSERT_TRUE(server_->start("accept", 0, {"--starttls"}));
    snprintf(config_->mailCaFile, sizeof config_->mailCaFile, "%s/cert.pem", server_->dir().c_str());
    int64_t id = spool(server_->address(), "over tls", "body\n");
    char reason[512];
    EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DELIVERED) << reason;
    EXPECT_EQ(server_->file(1, "tls").rfind("TLSv1", 0), 0u);
}

} // namespace
