/*
 * Which mail server a message goes to, as the sender compares it with
 * [mail] login_server, and that key's check in etc/tw.conf.
 */
#include "RAdev.h"
#include "internal.h"
#include "log_capture.h"
#include "mailaddress.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Reduces the spellings of a mail server to one comparison key and checks which values the
// configuration accepts for the login server. The first suite gives a text to twMailServerKey()
// and TWMailServerIsValid() and needs both to agree. The second writes a small tw.conf to a
// scratch folder, sets the defaults, reads the file, runs the check and then looks at the stored
// value and the log. That order matters, as the expectations are about the record after both
// steps.
struct KeyCase {
    const char *server;
    const char *key;   /* "": not a server */
};

class ServerKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ServerKey, NamesOneServerWhateverItsSpelling) {
    EXPECT_EQ(twMailServerKey(GetParam().server), GetParam().key);
    // A server is valid exactly when its key is not empty.
    EXPECT_EQ(TWMailServerIsValid(GetParam().server), *GetParam().key != '\0');
}

// The key is the host in lower case, a colon and the port without leading zeros, with 25 where
// none is given. So "mail.example:025" and "Mail.EXAMPLE" meet in "mail.example:25". Ports run
// from 1 to 65535, which refuses 0 and 65536.
INSTANTIATE_TEST_SUITE_P(Servers, ServerKey,
                         ::testing::Values(KeyCase{"mail.example", "mail.example:25"},
                                           KeyCase{"Mail.EXAMPLE", "mail.example:25"},
                                           KeyCase{"mail.example:25", "mail.example:25"},
                                           KeyCase{"mail.example:025", "mail.example:25"},
                                           KeyCase{"mail.example:587", "mail.example:587"},
                                           KeyCase{"127.0.0.1:2525", "127.0.0.1:2525"},
                                           KeyCase{"mail.example:65535", "mail.example:65535"},
                                           KeyCase{"mail.example:", ""}, KeyCase{"mail.example:0", ""},
                                           KeyCase{"mail.example:65536", ""}, KeyCase{"mail.example:25:26", ""},
                                           KeyCase{"mailer@mail.example", ""}, KeyCase{"mail.example/x", ""},
                                           KeyCase{"mail.example.", ""}, KeyCase{"-mail.example", ""},
                                           KeyCase{":25", ""}, KeyCase{"", ""}));

// login_server is checked as the spool's server is: a value that is not
// HOST or HOST:PORT is refused with its line and the login goes nowhere.
struct LoginServerValue {
    const char *value;
    const char *kept;   /* what the configuration holds afterwards */
};

class LoginServerSetting : public ::testing::TestWithParam<LoginServerValue> {};

TEST_P(LoginServerSetting, IsHostOrHostAndPort) {
    ScratchDir dir("twmail-conf-");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/tw.conf";
    // login_server stands on the third line of this text; the message expected below names that
    // line.
    std::ofstream(path) << "[mail]\nlogin = mailer\nlogin_server = " << GetParam().value << "\n";
    TWConfig config;
    twConfigSetDefaults(&config);
    // Starts before the read, so a refusal is counted whether the read or the check reports it.
    LogCapture log;
    ASSERT_EQ(TWReadConfiguration(&config, path.c_str()), 0);
    TWCheckAndUpdateConfig(&config);
    EXPECT_STREQ(config.mailLoginServer, GetParam().kept);
    // A refused server leaves the login name beside it as it was.
    EXPECT_STREQ(config.mailLogin, "mailer");
    int refusals = 0;
    for (const std::string &line : log.messages())
        refusals += line.find("login_server") != std::string::npos;
    // A value that is kept unchanged was accepted. "mail.example.com:70000" is kept as "", so it
    // counts as refused and exactly one message must name the key.
    const bool refused = std::string(GetParam().value) != GetParam().kept;
    EXPECT_EQ(refusals, refused ? 1 : 0) << log.all();
    if (refused) {
        EXPECT_NE(log.all().find("line 3: [mail] login_server = \"" + std::string(GetParam().value) +
                                 "\" is not HOST or HOST:PORT"),
                  std::string::npos)
            << log.all();
    }
}

INSTANTIATE_TEST_SUITE_P(Values, LoginServerSetting,
                         ::testing::Values(LoginServerValue{"mail.example.com", "mail.example.com"},
                                           LoginServerValue{"mail.example.com:587", "mail.example.com:587"},
                                           LoginServerValue{"mail.example.com:70000", ""},
                                           LoginServerValue{"smtp://mail.example.com", ""},
                                           LoginServerValue{"mailer@mail.example.com", ""},
                                           LoginServerValue{"mail.example.com 25", ""}));

} // namespace
