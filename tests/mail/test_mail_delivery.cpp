/*
 * Delivery of mail through mailSend to a real SMTP server on 127.0.0.1.
 */
#include "RAdev.h"
#include "internal.h"
#include "log_capture.h"
#include "mailmessage.h"
#include "mailspool.h"
#include "scratch_dir.h"
#include "smtp_test_server.h"
#include "twplatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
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
        config_->mailLoginServer[0] = 0;
        config_->mailPasswordFile[0] = 0;
        config_->mailCaFile[0] = 0;
        ASSERT_EQ(mkdir(etc_.c_str(), 0750), 0);
        ASSERT_EQ(mkdir(certs_.c_str(), 0755), 0);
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

    /* The queued entry of id once it has failed at least attempts times;
     * false when that did not happen within 20 s. */
    bool waitForFailedAttempt(int64_t id, TWMailQueueEntry *out, std::string *error, int attempts = 1) {
        for (int i = 0; i < 400; ++i) {
            TWMailQueueEntry *list = nullptr;
            EXPECT_EQ(TWMailQueueList(&list), 0);
            for (TWMailQueueEntry *e = list; e; e = e->next)
                if (e->id == id && e->attempts >= attempts) {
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

    /* The login "mailer" for server, with kSecret in etc/smtp.password
     * (0600); the file's path. */
    std::string configureLogin(const std::string &server);
    /* ca_file certs/ca.pem, holding the certificates of these servers. */
    std::string trustServers(std::initializer_list<const SmtpTestServer *> servers);

    ScratchDir scratch_{"twmail-"};
    std::string dir_ = scratch_.path(), dbPath_, logPath_;
    std::string etc_ = dir_ + "/etc", certs_ = dir_ + "/certs";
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
    twMailDatabaseOpened(dbPath_.c_str());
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

    twMailDatabaseOpened(dbPath_.c_str());   // look at the spool without a sender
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
    twMailDatabaseOpened(dbPath_.c_str());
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

// Any member may write rows into the spool by hand. A row that mailSend
// would never have spooled (a line end, a NUL or a login in the server, a
// line end in an address) is dropped with a line that quotes none of it;
// a sound one is delivered.
TEST_F(MailDelivery, HandWrittenSpoolRowsThatMailSendWouldRefuseAreDropped) {
    ASSERT_TRUE(server_->start("accept"));
    const std::string srv = server_->address();
    const std::string rows = std::string(TW_PYTHON) +
        " -c 'import sqlite3, sys, time\n"
        "srv, good, evil = sys.argv[2], \"operator@example.org\", \"evil@example.org\"\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "now = int(time.time() * 1000)\n"
        "for server, sender, to in [(srv + \"\\r\\nRSET\", good, good), (srv + \"\\0\" + evil, good, good),\n"
        "                           (\"evil:pw@\" + srv, good, good), (srv, good + \">\\r\\nRCPT TO:<\" + evil, good),\n"
        "                           (srv, good, good + \"\\nBcc: \" + evil), (srv, good, good)]:\n"
        "    db.execute(\"INSERT INTO mail_spool(server, sender, recipient, message, created_ms, next_attempt_ms)\"\n"
        "               \" VALUES(?, ?, ?, ?, ?, 0)\", (server, sender, to, b\"Subject: by hand\\r\\n\\r\\nbody\\r\\n\", now))\n"
        "db.commit()' " + dbPath_ + " " + srv;
    ASSERT_EQ(std::system(rows.c_str()), 0);
    ASSERT_EQ(server_->waitForMessages(1, 20000), 1) << clientLog();
    for (int i = 0; i < 200 && clientLines({"dropped"}) < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(clientLines({"Mail spool: message", "dropped: its server or addresses are not valid"}), 5) << clientLog();
    EXPECT_EQ(server_->count(), 1);
    EXPECT_EQ(server_->file(1, "envelope"), std::string("MAIL FROM:") + kTo + "\nRCPT TO:" + kTo + "\n");
    for (const char *planted : {"evil", "RSET", "Bcc"}) {
        EXPECT_EQ(clientLog().find(planted), std::string::npos) << clientLog();
        EXPECT_EQ(logFile().find(planted), std::string::npos) << planted;
    }
    TWMailQueueEntry *list = nullptr;
    ASSERT_EQ(TWMailQueueList(&list), 0);
    EXPECT_EQ(list, nullptr) << "a hand-written row stays queued";
    TWMailQueueFree(list);
}

// A log client that spools mail when it sees a refusal: the spool says its
// refusal after letting go of its lock, so the client's call runs.
TEST_F(MailDelivery, LogClientThatSpoolsMailOnARefusalDoesNotDeadlock) {
    TWMailShutdown();
    twMailDatabaseOpened(dbPath_.c_str(), true);   // read-only: every mail refused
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

const char kSecret[] = "s3cret-pw";

void writeFile(const std::string &path, const std::string &text, mode_t mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string MailDelivery::configureLogin(const std::string &server) {
    const std::string pw = etc_ + "/smtp.password";
    writeFile(pw, std::string(kSecret) + "\n", 0600);
    snprintf(config_->mailLogin, sizeof config_->mailLogin, "mailer");
    snprintf(config_->mailLoginServer, sizeof config_->mailLoginServer, "%s", server.c_str());
    snprintf(config_->mailPasswordFile, sizeof config_->mailPasswordFile, "%s", pw.c_str());
    return pw;
}

std::string MailDelivery::trustServers(std::initializer_list<const SmtpTestServer *> servers) {
    std::string pem;
    for (const SmtpTestServer *s : servers)
        pem += s->readFile(s->dir() + "/cert.pem");
    const std::string ca = certs_ + "/ca.pem";
    writeFile(ca, pem, 0644);
    snprintf(config_->mailCaFile, sizeof config_->mailCaFile, "%s", ca.c_str());
    return ca;
}

/* TWMailShutdown, which must return within 5 s. A sender stuck on one of
 * the fifos is set free afterwards (a writer comes and goes), so that the
 * failure ends the test instead of hanging it. */
bool shutdownPromptly(const std::vector<std::string> &fifos) {
    auto done = std::async(std::launch::async, [] { TWMailShutdown(); });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        for (const std::string &f : fifos) {
            int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        }
    return false;
}

/* A real user other than the one running the tests: the tests' second
 * user where there is one. */
struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool found = false;
};

OtherUser otherUser() {
    OtherUser u;
    for (const char *name : {"kxtest", "nobody"}) {
        const passwd *pw = getpwnam(name);
        if (pw && pw->pw_uid != geteuid()) {
            u = {pw->pw_uid, pw->pw_gid, true};
            break;
        }
    }
    return u;
}

// The password and CA files are the admin's: read only when nobody else
// could have written them, never through a link, never blocking, within a
// size; the password also closed to others (the installation's group may
// read it: the operators' consoles do). A refused file is named once
// however often the mail is tried, nothing reaches the server, the mail
// waits in the spool, and shutting down is never held up.
enum class AdminFile { Password, Ca };

struct AdminFileCase {
    const char *name;
    AdminFile file;
    /* Puts the file at path, where good is what it should hold. */
    std::function<void(const std::string &path, const std::string &good)> plant;
    const char *refusal;   /* null: the file is used */
    bool givesItAway;      /* to another user or group, which needs root */
};

auto regular(mode_t mode) {
    return [mode](const std::string &path, const std::string &good) { writeFile(path, good, mode); };
}

auto givenTo(mode_t mode, bool user) {
    return [mode, user](const std::string &path, const std::string &good) {
        writeFile(path, good, mode);
        const OtherUser u = otherUser();
        ASSERT_EQ(chown(path.c_str(), user ? u.uid : (uid_t)-1, u.gid), 0);
    };
}

void linkTo(const std::string &path, const std::string &good) {
    writeFile(path + ".real", good, 0600);
    ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
}

void fifo(const std::string &path, const std::string &) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

const AdminFileCase kAdminFiles[] = {
    {"passwordOwnerOnly", AdminFile::Password, regular(0600), nullptr, false},
    {"passwordReadOnly", AdminFile::Password, regular(0400), nullptr, false},
    {"passwordReadableByTheGroup", AdminFile::Password, regular(0640), nullptr, false},
    {"passwordWritableByTheGroup", AdminFile::Password, regular(0660), "is writable by its group", false},
    {"passwordReadableByOthers", AdminFile::Password, regular(0644), "is open to others", false},
    {"passwordOpenToOthersOnly", AdminFile::Password, regular(0604), "is open to others", false},
    {"passwordOfAnotherGroup", AdminFile::Password, givenTo(0640, false), "is readable by the group", true},
    {"passwordOwnedByAnotherUser", AdminFile::Password, givenTo(0600, true), "belongs to", true},
    {"passwordLink", AdminFile::Password, linkTo, "is a symbolic link", false},
    {"passwordFifo", AdminFile::Password, fifo, "is not a regular file", false},
    {"passwordInAFolderTheGroupMayWrite", AdminFile::Password,
     [](const std::string &path, const std::string &good) {
         writeFile(path, good, 0600);
         ASSERT_EQ(chmod(path.substr(0, path.rfind('/')).c_str(), 0770), 0);
     },
     "lies in a folder that others than the administrator may write", false},
    {"passwordTooLong", AdminFile::Password,
     [](const std::string &path, const std::string &good) { writeFile(path, good + std::string(5000, 'x'), 0600); },
     "is larger than 4096 bytes", false},
    {"caFile", AdminFile::Ca, regular(0644), nullptr, false},
    {"caWritableByTheGroup", AdminFile::Ca, regular(0664), "is writable by its group", false},
    {"caOwnedByAnotherUser", AdminFile::Ca, givenTo(0644, true), "belongs to", true},
    {"caLink", AdminFile::Ca, linkTo, "is a symbolic link", false},
    {"caFifo", AdminFile::Ca, fifo, "is not a regular file", false},
    {"caEmpty", AdminFile::Ca, [](const std::string &path, const std::string &) { writeFile(path, "", 0644); },
     "is empty", false},
    {"caTooLong", AdminFile::Ca,
     [](const std::string &path, const std::string &good) {
         writeFile(path, good + std::string(1 << 20, '\n'), 0644);
     },
     "is larger than 1048576 bytes", false},
};

class AdminsFile : public MailDelivery, public ::testing::WithParamInterface<AdminFileCase> {};

TEST_P(AdminsFile, IsUsedOnlyWhenNobodyElseCouldHaveWrittenIt) {
    const AdminFileCase &c = GetParam();
    if (c.givesItAway && (geteuid() != 0 || !otherUser().found))
        GTEST_SKIP() << "giving a file away needs root and a second user";
    ASSERT_TRUE(server_->start("accept", 0, {"--starttls", "--login", "mailer", "--password", kSecret}));
    const std::string pw = configureLogin(server_->address());
    const std::string ca = trustServers({server_.get()});
    const std::string path = c.file == AdminFile::Password ? pw : ca;
    const std::string good = server_->readFile(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    c.plant(path, good);
    if (HasFatalFailure())
        return;

    int64_t id = spool(server_->address(), "with login", "body\n");
    if (!c.refusal) {
        char reason[512];
        EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DELIVERED) << reason;
        EXPECT_EQ(server_->file(1, "auth"), "mailer");
        EXPECT_EQ(server_->file(1, "tls").rfind("TLSv1", 0), 0u) << "the login went out without TLS";
    } else {
        // Expected, not asserted: the shutdown below must run either way.
        TWMailQueueEntry entry;
        std::string error;
        EXPECT_TRUE(waitForFailedAttempt(id, &entry, &error)) << clientLog();
        EXPECT_NE(error.find(path + " " + c.refusal), std::string::npos) << error;
        // A second attempt (retry_first_s is 1) names it no more.
        EXPECT_TRUE(waitForFailedAttempt(id, &entry, &error, 2));
        EXPECT_EQ(clientLines({"kept in the spool", path + " " + c.refusal}), 1) << clientLog();
        EXPECT_EQ(server_->readFile(server_->dir() + "/auth.log"), "") << "a login was attempted";
        EXPECT_EQ(server_->count(), 0);
    }
    EXPECT_TRUE(shutdownPromptly({path})) << "the sender hung on " << path;
    EXPECT_EQ(clientLog().find(kSecret), std::string::npos) << "the password was logged";
    EXPECT_EQ(logFile().find(kSecret), std::string::npos) << "the password was logged";
}

INSTANTIATE_TEST_SUITE_P(Cases, AdminsFile, ::testing::ValuesIn(kAdminFiles),
                         [](const auto &info) { return std::string(info.param.name); });

// The login goes only to [mail] login_server. Any member may write the
// spool and the database's mail server: a message they route to another
// server goes there without the login (STARTTLS still used where
// offered), and that is said once per server, not per message. Both
// servers take mail with or without a login and record which came with it.
using ServerPick = std::function<std::string(const std::string &admins, const std::string &other)>;

struct LoginServerCase {
    const char *name;
    ServerPick loginServer;   /* login_server, given the two servers' addresses */
    bool adminsGetsLogin;
    /* The warning lines expected, one each, given the addresses and the
     * login server. */
    std::function<std::vector<std::string>(const std::string &admins, const std::string &other,
                                           const std::string &loginServer)>
        warnings;
};

/* The lines of text that hold fragment. */
std::vector<std::string> linesWith(const std::string &text, const std::string &fragment) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(fragment) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string goesWithout(const std::string &server, const std::string &loginServer) {
    return "Mail to " + server + " goes without the login: [mail] login is kept for [mail] login_server " +
           loginServer;
}

class LoginServer : public MailDelivery, public ::testing::WithParamInterface<LoginServerCase> {};

TEST_P(LoginServer, TheLoginGoesNowhereElse) {
    const LoginServerCase &c = GetParam();
    const std::vector<std::string> loginArgs = {"--starttls", "--login", "mailer", "--password", kSecret,
                                                "--auth-optional"};
    ASSERT_TRUE(server_->start("accept", 0, loginArgs));
    std::filesystem::create_directory(dir_ + "/other");
    SmtpTestServer other(dir_ + "/other");
    ASSERT_TRUE(other.start("accept", 0, loginArgs));
    const std::string loginServer = c.loginServer(server_->address(), other.address());
    configureLogin(loginServer);
    trustServers({server_.get(), &other});

    std::vector<int64_t> ids;
    for (int i = 0; i < 2; ++i) {
        ids.push_back(spool(other.address(), "elsewhere " + std::to_string(i), "body\n"));
        ids.push_back(spool(server_->address(), "admin's " + std::to_string(i), "body\n"));
    }
    for (int64_t id : ids) {
        char reason[512];
        EXPECT_EQ(TWMailWaitOutcome(id, 20000, reason, sizeof reason), TW_MAIL_DELIVERED) << reason;
    }
    ASSERT_EQ(server_->waitForMessages(2, 5000), 2);
    ASSERT_EQ(other.waitForMessages(2, 5000), 2);
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(server_->file(n, "auth"), c.adminsGetsLogin ? "mailer" : "") << n;
        EXPECT_EQ(other.file(n, "auth"), "") << "the login went to another server";
        EXPECT_EQ(other.file(n, "tls").rfind("TLSv1", 0), 0u) << "STARTTLS not used without the login";
    }
    EXPECT_EQ(other.readFile(other.dir() + "/auth.log"), "") << "AUTH went to another server";
    EXPECT_EQ(server_->readFile(server_->dir() + "/auth.log").empty(), !c.adminsGetsLogin);

    const std::vector<std::string> warnings = c.warnings(server_->address(), other.address(), loginServer);
    const std::string file = logFile();
    for (const std::string &warning : warnings) {
        EXPECT_EQ(clientLines({warning}), 1) << warning << "\n" << clientLog();
        const std::vector<std::string> lines = linesWith(file, warning);
        ASSERT_EQ(lines.size(), 1u) << warning << "\n" << file;
        EXPECT_NE(lines[0].find(" WARNING "), std::string::npos) << lines[0];
    }
    EXPECT_EQ(clientLines({"login"}), (int)warnings.size()) << "one line per server, not per message\n"
                                                              << clientLog();
    EXPECT_EQ(clientLog().find(kSecret), std::string::npos) << "the password was logged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginServer,
    ::testing::Values(
        LoginServerCase{"adminsServer", [](const std::string &admins, const std::string &) { return admins; }, true,
                        [](const std::string &, const std::string &other, const std::string &loginServer) {
                            return std::vector<std::string>{goesWithout(other, loginServer)};
                        }},
        LoginServerCase{"sameHostOtherPort",
                        [](const std::string &, const std::string &) {
                            return "127.0.0.1:" + std::to_string(SmtpTestServer::freePort());
                        },
                        false,
                        [](const std::string &admins, const std::string &other, const std::string &loginServer) {
                            return std::vector<std::string>{goesWithout(other, loginServer),
                                                            goesWithout(admins, loginServer)};
                        }},
        LoginServerCase{"none", [](const std::string &, const std::string &) { return std::string(); }, false,
                        [](const std::string &, const std::string &, const std::string &) {
                            return std::vector<std::string>{"[mail] login is set but [mail] login_server is not: "
                                                            "the login is sent to no server"};
                        }}),
    [](const auto &info) { return std::string(info.param.name); });

// With a login, the password goes out only inside TLS: a server that
// offers no STARTTLS, or one whose certificate is not trusted, gets
// neither AUTH nor the message, which waits in the spool, and the reason
// is logged once however often it is tried.
enum class Trust { SystemStore, AnotherServersCertificate };

struct TlsRefusalCase {
    const char *name;
    std::vector<std::string> serverArgs;
    Trust trust;
    const char *logged;
};

class LoginWithoutTls : public MailDelivery, public ::testing::WithParamInterface<TlsRefusalCase> {};

TEST_P(LoginWithoutTls, NothingIsSentAndTheMailStaysSpooled) {
    const TlsRefusalCase &c = GetParam();
    std::vector<std::string> args = c.serverArgs;
    std::string mode = args.front();
    args.erase(args.begin());
    ASSERT_TRUE(server_->start(mode, 0, args));
    if (c.trust == Trust::AnotherServersCertificate) {
        // A certificate for the same address, but not the one the server has.
        const std::string ca = certs_ + "/ca.pem";
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                 "-addext subjectAltName=IP:127.0.0.1 -keyout " + certs_ + "/key.pem -out " + ca +
                                 " 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        snprintf(config_->mailCaFile, sizeof config_->mailCaFile, "%s", ca.c_str());
    }
    configureLogin(server_->address());

    int64_t id = spool(server_->address(), "with login", "body\n");
    TWMailQueueEntry entry;
    std::string error;
    ASSERT_TRUE(waitForFailedAttempt(id, &entry, &error));
    EXPECT_NE(error.find(c.logged), std::string::npos) << error;
    // A second attempt (retry_first_s is 1) is not logged again.
    EXPECT_TRUE(waitForFailedAttempt(id, &entry, &error, 2));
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
        TlsRefusalCase{"plainTextImpostor", {"fake"}, Trust::SystemStore, "offers no STARTTLS"},
        TlsRefusalCase{"untrustedCertificate",
                       {"accept", "--starttls", "--login", "mailer", "--password", kSecret}, Trust::SystemStore,
                       "no TLS session"},
        TlsRefusalCase{"anotherServersCertificateInTheCaFile",
                       {"accept", "--starttls", "--login", "mailer", "--password", kSecret},
                       Trust::AnotherServersCertificate, "no TLS session"}),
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

/* Runs a Python script (its text written to a file in dir) with args;
 * its exit status. */
int runPython(const std::string &dir, const std::string &code, const std::vector<std::string> &args) {
    const std::string script = dir + "/script.py";
    FILE *f = fopen(script.c_str(), "w");
    if (!f)
        return -1;
    fputs(code.c_str(), f);
    fclose(f);
    std::string cmd = std::string(TW_PYTHON) + " " + script;
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    return std::system(cmd.c_str());
}

// The waits between tries: retry_first_s (30 s by default), doubling,
// never longer than retry_max_s (30 min by default).
TEST(MailRetry, WaitsDoubleFromTheFirstUpToTheCap) {
    TWConfig defaults;
    twConfigSetDefaults(&defaults);
    ASSERT_EQ(defaults.mailRetryFirstS, 30);
    ASSERT_EQ(defaults.mailRetryMaxS, 1800);
    ASSERT_EQ(defaults.mailExpireS, 86400);
    const struct {
        int attempts;
        int64_t expectedS;
    } cases[] = {{1, 30}, {2, 60}, {3, 120}, {6, 960}, {7, 1800}, {8, 1800}, {40, 1800}, {1000, 1800}};
    for (const auto &c : cases)
        EXPECT_EQ(twMailRetryDelayMs(c.attempts, defaults.mailRetryFirstS, defaults.mailRetryMaxS), c.expectedS * 1000)
            << "after " << c.attempts << " failed tries";
}

// A notice the spool cannot take (here a trigger refuses every insert, as
// a full disk or a read-only file would) stays in memory, is said once at
// error level, and goes out once the spool takes it again.
TEST_F(MailDelivery, MailTheSpoolCannotTakeIsKeptInMemoryUntilItCan) {
    ASSERT_TRUE(server_->start("accept"));
    const char *refuse = "import sqlite3, sys\n"
                         "db = sqlite3.connect(sys.argv[1])\n"
                         "db.execute('CREATE TRIGGER full BEFORE INSERT ON mail_spool"
                         " BEGIN SELECT RAISE(ABORT, \"database or disk is full\"); END')\n"
                         "db.commit()\n";
    ASSERT_EQ(runPython(dir_, refuse, {dbPath_}), 0);
    TWMailStats before;   // the counters are the process's, since it started
    TWMailGetStats(&before);
    EXPECT_EQ(mailSend(server_->address().c_str(), kFrom, kTo, nullptr, "while full", "body\n", 0), 0);
    for (int i = 0; i < 200 && clientLines({"kept in memory"}) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));   // two more tries, said no more
    EXPECT_EQ(clientLines({"kept in memory", kTo, "disk is full"}), 1) << clientLog();
    EXPECT_NE(logFile().find("ERROR"), std::string::npos) << logFile();
    TWMailStats stats;
    TWMailGetStats(&stats);
    EXPECT_EQ(stats.held, 1);
    EXPECT_EQ(server_->count(), 0);

    ASSERT_EQ(runPython(dir_, "import sqlite3, sys\nsqlite3.connect(sys.argv[1]).execute('DROP TRIGGER full')\n",
                        {dbPath_}),
              0);
    ASSERT_EQ(server_->waitForMessages(1, 20000), 1) << clientLog();
    EXPECT_EQ(server_->file(1, "subject"), "while full");
    TWMailGetStats(&stats);
    EXPECT_EQ(stats.held, 0);
    EXPECT_EQ(stats.dropped, before.dropped);
    EXPECT_EQ(clientLines({"dropped"}), 0) << clientLog();
}

// A message's age is counted on the boot clock, whatever created_ms (the
// wall clock) says: one that fails near its expiry but not past it stays
// queued, one past it is dropped as expired, and one of an earlier boot goes on with
// the age it had and is due at once, not at its old boot's time.
TEST_F(MailDelivery, AgeIsCountedOnTheBootClockAndCarriedOverAReboot) {
    ASSERT_TRUE(server_->start("accept"));
    const std::string down = "127.0.0.1:" + std::to_string(SmtpTestServer::freePort());
    const char *rows =
        "import sqlite3, sys, time\n"
        "db_path, up, down = sys.argv[1:4]\n"
        "boot = open('/proc/sys/kernel/random/boot_id').read().strip()\n"
        "now = int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000)\n"
        "wall = int(time.time() * 1000)\n"
        "msg = lambda s: ('Subject: %s\\r\\n\\r\\nbody\\r\\n' % s).encode()\n"
        "db = sqlite3.connect(db_path)\n"
        "ins = ('INSERT INTO mail_spool(server, sender, recipient, message, created_ms, next_attempt_ms,'\n"
        "       ' boot_id, born_boot_ms, age_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)')\n"
        "f, t = 'console@print.example', 'operator@example.org'\n"
        "# the wall clock says two days old; the boot clock 58 min\n"
        "db.execute(ins, (down, f, t, msg('young'), wall - 2 * 86400000, now, boot, now - 3480000, 0))\n"
        "# the wall clock says new; the boot clock 62 min: past expire_s\n"
        "db.execute(ins, (down, f, t, msg('old'), wall, now, boot, now - 3720000, 0))\n"
        "# an earlier boot: 58 min old, next try far on that boot's clock\n"
        "db.execute(ins, (up, f, t, msg('rebooted'), wall, now + 10**9, 'another-boot', 0, 3480000))\n"
        "db.commit()\n";
    ASSERT_EQ(runPython(dir_, rows, {dbPath_, server_->address(), down}), 0);
    ASSERT_EQ(server_->waitForMessages(1, 20000), 1) << clientLog();
    EXPECT_EQ(server_->file(1, "subject"), "rebooted");
    for (int i = 0; i < 200 && clientLines({"dropped"}) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(clientLines({"dropped", "not delivered within 3600 s"}), 1) << clientLog();
    TWMailQueueEntry entry;
    std::string error;
    EXPECT_TRUE(waitForFailedAttempt(1, &entry, &error)) << "the young one is no longer queued";
    EXPECT_EQ(clientLines({"dropped"}), 1) << clientLog();
}

// [database] busy_timeout_ms is how long a caller waits for another
// process's write lock: longer than the lock, the message is spooled;
// shorter, it is refused (with a line) instead of hanging.
TEST_F(MailDelivery, CallersWaitForAPeersWriteLockAsLongAsBusyTimeoutMs) {
    const char *holder = "import sqlite3, sys, time\n"
                         "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                         "db.execute('BEGIN IMMEDIATE')\n"
                         "open(sys.argv[2], 'w').close()\n"
                         "time.sleep(1.5)\n"
                         "db.execute('COMMIT')\n";
    for (int timeoutMs : {5000, 300}) {
        // The configuration is set before the sender runs, as at a start-up.
        TWMailShutdown();
        config_->databaseBusyTimeoutMs = timeoutMs;
        ASSERT_EQ(TWMailStart(), 0);
        twMailDatabaseOpened(dbPath_.c_str());   // the callers' connection takes the time-out anew
        const std::string flag = dir_ + "/locked" + std::to_string(timeoutMs);
        std::string script = dir_ + "/holder.py";
        FILE *f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(holder, f);
        fclose(f);
        std::string cmd = std::string(TW_PYTHON) + " " + script + " " + dbPath_ + " " + flag;
        FILE *peer = popen(cmd.c_str(), "r");
        ASSERT_NE(peer, nullptr);
        for (int i = 0; i < 200 && access(flag.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(access(flag.c_str(), F_OK), 0);
        const auto start = std::chrono::steady_clock::now();
        int64_t id = -1;
        const int rc = TWMailSpool("127.0.0.1:25", kFrom, kTo, "locked", "b\n", &id);
        const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start).count();
        if (timeoutMs > 1500) {
            EXPECT_EQ(rc, 0) << clientLog();
            EXPECT_GE(waitedMs, 1000);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_GE(waitedMs, timeoutMs - 50);
            EXPECT_LT(waitedMs, 1200) << "waited past busy_timeout_ms";
            EXPECT_EQ(clientLines({"not sent", "cannot spool it"}), 1) << clientLog();
        }
        EXPECT_EQ(pclose(peer), 0);
    }
}

} // namespace
