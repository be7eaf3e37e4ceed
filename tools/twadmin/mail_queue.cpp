/*
 * mail_queue.cpp - `twadmin mail test --to ADDR` and `twadmin mail queue`:
 * try the mail set-up end to end, and see what waits in the spool.
 */
#include "commands.h"
#include "RAdevTools.h"
#include "twpacket.h"
#include "twplatform.h"
#include "validate.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

/* How long `mail test` waits for the outcome. */
const int kTestWaitMs = 30000;

/* The configured sender, or nobody@ the mail server's host name. */
std::string senderOf(const SystemSettings &settings) {
    std::string sender(TWMailDefaultSender(&settings, nullptr, 0), '\0');
    TWMailDefaultSender(&settings, sender.data(), sender.size() + 1);
    return sender;
}

int runTest(const TwArgs &args) {
    std::vector<std::string> values, words;
    if (int rc = twParseOptions("mail test", args, {"--to"}, values, words))
        return rc;
    if (!words.empty())
        return twUsageError("mail test: unexpected argument '%s'", words[0].c_str());
    if (values[0].empty())
        return twUsageError("mail test: --to ADDR is required");
    if (int rc = twOpenInstallation())
        return rc;
    // Copied out of the settings record, because the texts are still needed after the block has
    // ended and the record's holder is gone.
    std::string server, sender;
    {
        TWPacketItem<SystemSettings> settings;
        if (TWGetSystemSettings(settings.out()) != 0 || !settings)
            return twFailure("%s", twLibraryError("cannot read the system settings").c_str());
        if (!settings->mailServer)
            return twFailure("no mail server is configured");
        server = settings->mailServer;
        sender = senderOf(*settings);
    }

    char host[TW_HOSTNAME_MAX];
    TWPlatformGetComputerName(host, sizeof host);
    std::string subject = std::string("Test message from ") + host;
    std::string body = std::string("This is a test message sent with twadmin from ") + host +
                       ".\nIt shows that mail from this installation reaches you.\n";
    int64_t id = 0;
    // Spooling is tried only once the mail service has started. A failure of either step shuts the
    // service down here and leaves no message to wait for.
    if (TWMailStart() != 0 ||
        TWMailSpool(server.c_str(), sender.c_str(), values[0].c_str(), subject.c_str(), body.c_str(), &id) != 0) {
        TWMailShutdown();
        return twFailure("%s", twLibraryError("cannot spool the test message").c_str());
    }
    printf("Spooled message %lld to %s through %s, waiting for delivery...\n", (long long)id, values[0].c_str(),
           server.c_str());
    // When stdout is a pipe or a file this line would otherwise sit in the buffer, and nobody
    // would see it during a wait of up to 30 seconds.
    fflush(stdout);
    char reason[TW_TEXT_MAX] = "";
    int state = TWMailWaitOutcome(id, kTestWaitMs, reason, sizeof reason);
    TWMailShutdown();
    // Only a confirmed delivery gives exit code 0. A message still queued counts as a failure of
    // the test although it remains in the spool, so running the test again adds a second message
    // beside it.
    switch (state) {
    case TW_MAIL_DELIVERED:
        printf("Delivered to %s.\n", values[0].c_str());
        return TW_EXIT_OK;
    case TW_MAIL_DROPPED:
        return twFailure("not delivered: %s", reason);
    // Here reason may still be empty, when no attempt has ended within the wait; the text then
    // says so. The limit is printed as 30000 / 1000 = 30 seconds.
    case TW_MAIL_QUEUED:
        return twFailure("not delivered within %d s (%s); it stays spooled and will be retried",
                         kTestWaitMs / 1000, *reason ? reason : "no attempt finished yet");
    default:
        return twFailure("%s", twLibraryError("the test message vanished from the spool").c_str());
    }
}

int runQueue(const TwArgs &args) {
    if (!args.empty())
        return twUsageError("mail queue: unexpected argument '%s'", args[0].c_str());
    if (int rc = twOpenInstallationToRead())
        return rc;
    TWMailQueueEntry *list = nullptr;
    if (TWMailQueueList(&list) != 0)
        return twFailure("%s", twLibraryError("cannot read the mail spool").c_str());
    // An empty spool is a null list and a success, not an error: one sentence is printed instead
    // of a table without rows.
    if (!list) {
        printf("No mail is waiting.\n");
        return TW_EXIT_OK;
    }
    printf("%-6s %-19s %-8s %-19s %-30s %-24s %s\n", "ID", "SPOOLED", "ATTEMPTS", "NEXT ATTEMPT", "RECIPIENT",
           "SERVER", "LAST ERROR");
    // The widths repeat those of the heading above and must change together with it. They are
    // minimum widths: a recipient longer than 30 characters is printed in full and pushes the rest
    // of its row to the right. An empty lastError shows as "-".
    for (TWMailQueueEntry *e = list; e; e = e->next)
        printf("%-6lld %-19s %-8d %-19s %-30s %-24s %s\n", (long long)e->id, twLocalTime(e->created).c_str(),
               e->attempts, twLocalTime(e->nextAttempt).c_str(), twShown(e->recipient).c_str(),
               twShown(e->server).c_str(), *e->lastError ? twShown(e->lastError).c_str() : "-");
    TWMailQueueFree(list);
    return TW_EXIT_OK;
}

// The 30 s in this help text is written out by hand and has to follow kTestWaitMs.
const TwRegistration testCommand{
    {"mail", "test", "--to ADDR", "spool a test message and wait up to 30 s for its delivery", runTest}};
const TwRegistration queueCommand{
    {"mail", "queue", "", "list spooled mail with its attempts and last error", runQueue}};

} // namespace
