/*
 * Turns the program's arguments into one command call and an exit code: the command's own result,
 * 1 when it throws, 2 when the arguments cannot be used. A Tree declares the commands twice, to
 * CLI11, which parses and stores values into the command objects, and in its own Node records,
 * which supply help text, error wording and the command to call. Arguments are first rewritten so
 * that "=" values reach CLI11 as separate items. Errors from parsing and from commands meet in
 * printError, which runs after logError because the report says whether the log was written.
 */
#include "cli/TarvelCli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "cli/AgentCommand.h"
#include "cli/DevicesCommand.h"
#include "cli/InitCommand.h"
#include "cli/IssueCommand.h"
#include "cli/SignCommand.h"
#include "common/BuildConfig.h"
#include "common/util/DateTime.h"
#include "common/util/Files.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/Text.h"

namespace tarvel {
namespace common = quorlin::common;

namespace {

constexpr const char* kIgnoreSslDescription = "Disable TLS certificate validation (for self-signed certs in dev/test only)";

// The tree's own record of an option, used for usage and error texts. The parsed state stays in
// CLI11, which owns the object behind the option pointer, so copies of a record refer to the same
// state.
struct OptionSpec {
    std::string shortName;  // without "-"
    std::string longName;   // without "--"
    std::string label;      // "<value>" for options that take one, empty for flags
    std::string description;
    bool required = false;
    bool hidden = false;
    CLI::Option* option = nullptr;

    // The short name wins when there is one: "-k=<publicKeyFile>", but "--timezone=<timezone>" for
    // an option without a short name, and plain "-h" for a flag.
    std::string display() const {
        std::string name = shortName.empty() ? "--" + longName : "-" + shortName;
        return label.empty() ? name : name + "=" + label;
    }
};

struct PositionalSpec {
    std::string label;
    std::string description;
    bool required = true;
    CLI::Option* option = nullptr;
};

// One command of the tree. The children point into the tree's node store and are not owned here.
// The command is null for the root and for help, which run deals with before it would call
// anything.
struct Node {
    std::string name;
    std::string fullName;
    std::vector<std::string> description;
    std::string summary;  // the line shown in the parent's command list
    std::vector<OptionSpec> options;
    std::vector<PositionalSpec> positionals;
    std::vector<Node*> children;
    CLI::App* app = nullptr;
    Command* command = nullptr;
};

std::string padded(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// The usage help of one command: synopsis, description, parameters and options, subcommands.
std::string usage(const Node& n) {
    std::string synopsis = "Usage: " + n.fullName;
    // Flags with a short name share one bracket: h and V of the root make "Usage: tarvel [-hV]
    // [COMMAND]".
    std::string cluster;
    for (const auto& o : n.options)
        if (!o.hidden && o.label.empty() && !o.shortName.empty()) cluster += o.shortName;
    if (!cluster.empty()) synopsis += " [-" + cluster + "]";
    for (const auto& o : n.options) {
        // Skips what the cluster shows already; a flag with a long name alone still gets its own
        // bracket, such as "[--default]".
        if (o.hidden || (o.label.empty() && !o.shortName.empty())) continue;
        synopsis += o.required ? " " + o.display() : " [" + o.display() + "]";
    }
    for (const auto& p : n.positionals) synopsis += " " + p.label;
    if (!n.children.empty()) synopsis += " [COMMAND]";
    std::string out = synopsis + "\n";
    for (const auto& line : n.description) out += line + "\n";
    // Descriptions start at column 29. A left part of up to 27 characters is padded, which leaves
    // at least two spaces; a longer one, such as the 34 characters of "  -k,
    // --public-key=<publicKeyFile>", puts its description on the next line.
    auto entry = [&](const std::string& left, const std::string& description) {
        if (left.size() <= 27)
            out += padded(left, 29) + description + "\n";
        else
            out += left + "\n" + std::string(29, ' ') + description + "\n";
    };
    for (const auto& p : n.positionals) entry("      " + p.label, p.description);
    for (const auto& o : n.options) {
        if (o.hidden) continue;
        // Four spaces stand in for a missing "-k, ", so that the long names line up below each
        // other.
        std::string left = "  " + (o.shortName.empty() ? std::string("    ") : "-" + o.shortName + (o.longName.empty() ? "  " : ", "));
        if (!o.longName.empty()) left += "--" + o.longName;
        if (!o.label.empty()) left += "=" + o.label;
        entry(left, o.description);
    }
    if (!n.children.empty()) {
        out += "Commands:\n";
        std::size_t width = 0;
        for (const Node* c : n.children) width = std::max(width, c->name.size());
        for (const Node* c : n.children) out += "  " + padded(c->name, width + 2) + c->summary + "\n";
    }
    return out;
}

// Builds the name list in the form CLI11 expects: "-k,--public-key", or "--timezone" when there is
// no short name.
std::string cliNames(const std::string& shortName, const std::string& longName) {
    std::string names;
    if (!shortName.empty()) names = "-" + shortName;
    if (!longName.empty()) names += (names.empty() ? "--" : ",--") + longName;
    return names;
}

// The command tree over CLI11; every command object lives as long as the tree.
class Tree {
public:
    Tree() : rootApp_("", "tarvel") {
        // Called without arguments this removes CLI11's built-in help flag. The tree declares its
        // own -h below, so that help is printed from the nodes and not by CLI11.
        rootApp_.set_help_flag();
        // Zero subcommands must pass the parse, because "tarvel -h" and "tarvel -V" have none; run
        // reports the missing subcommand itself.
        rootApp_.require_subcommand(0, 1);
        root_.name = "tarvel";
        root_.fullName = "tarvel";
        root_.description = {"Tarvel CLI \u2014 manages DPoP-authenticated SSH certificate requests"};
        root_.app = &rootApp_;
        flag(root_, "h", "help", "Show this help message and exit.", &help_);
        flag(root_, "V", "version", "Print version information and exit.", &version_);

        Node& init = sub(root_, "init", "Authenticate this device with an Tarvel server (OAuth2 device flow + DPoP)", &init_);
        positional(init, "serverUrl",
                   "Tarvel server (https://host[:port] or host[:port], e.g. cert.example.com)", &init_.serverUrl);
        flag(init, "", "default", "Set this server as the default for all commands", &init_.setAsDefault);
        text(init, "", "client-id", "<clientId>", "OAuth client ID", [this](const std::string& v) { init_.clientId = v; });
        // The last two arguments mean not required and hidden: the option is parsed like the
        // others but left out of the usage.
        text(init, "", "scope", "<scope>", "OAuth scope", [this](const std::string& v) { init_.scope = v; }, false, true);
        integer(init, "", "poll-interval", "<pollIntervalSeconds>", "Polling interval in seconds",
                [this](std::int32_t v) { init_.pollIntervalSeconds = v; });
        flag(init, "I", "ignore-ssl-trust", kIgnoreSslDescription, &init_.ignoreSslTrust);

        Node& sign = sub(root_, "sign", "Request an ephemeral SSH certificate from the server", &sign_);
        serverMixin(sign, sign_.serverMixin);
        positional(sign, "connectionTarget", "SSH connection target: username@hostname[:port]", &sign_.connectionTarget);
        text(sign, "k", "public-key", "<publicKeyFile>", "Path to the SSH public key file to certify",
             [this](const std::string& v) { sign_.publicKeyFile = v; }, true);
        // The setter runs only when the option is given, so outputFile otherwise stays unset and
        // the command prints the certificate to standard output.
        text(sign, "o", "output", "<outputFile>", "Write the certificate to this file (default: stdout)",
             [this](const std::string& v) { sign_.outputFile = v; });
        text(sign, "", "timezone", "<timezone>",
             "IANA timezone override for time-restriction evaluation (default: local system timezone)",
             [this](const std::string& v) { sign_.timezone = v; });
        // Without this option the command's initial "ED25519" stands. Case does not matter, since
        // the command converts the value to upper case before the request.
        text(sign, "", "type", "<certificateType>", "Certificate type: ED25519 or RSA (default: ED25519)",
             [this](const std::string& v) { sign_.certificateType = v; });

        Node& issue = sub(root_, "issue", "Generate an ephemeral keypair and issue an SSH certificate", &issue_);
        serverMixin(issue, issue_.serverMixin);
        positional(issue, "connectionTarget", "SSH connection target: username@hostname[:port]", &issue_.connectionTarget);
        keyOptions(issue, issue_.keyOptions);
        flag(issue, "", "putty-ppk", "Also write a PuTTY .ppk private key file next to the generated private key",
             &issue_.puttyPpk);

        Node& agent = sub(root_, "agent", "Issue an ephemeral SSH certificate and load it into the local ssh-agent", &agent_);
        serverMixin(agent, agent_.serverMixin);
        positional(agent, "connectionTarget", "SSH connection target: username@hostname[:port]", &agent_.connectionTarget);
        keyOptions(agent, agent_.keyOptions);

        Node& devices = sub(root_, "devices", "Manage registered CLI devices", &devices_);
        // "devices" without a subcommand is accepted too; it then is the selected node and its own
        // command runs.
        devices.app->require_subcommand(0, 1);
        Node& list = sub(devices, "list", "List registered device info", &list_);
        serverMixin(list, list_.serverMixin);
        Node& revoke = sub(devices, "revoke", "Revoke a registered device by ID (web API)", &revoke_);
        serverMixin(revoke, revoke_.serverMixin);
        positional(revoke, "deviceId", "Device ID to revoke", &revoke_.deviceId);

        // Has no command object. The pointer is kept so that run can recognise this node and
        // answer it from the tree.
        help_node_ = &sub(root_, "help", "Display help information about the specified command.", nullptr);
        // Replaces the one-line description that sub has set, while the summary stays as the line
        // in the root's command list. The empty strings become blank lines.
        help_node_->description = {help_node_->summary, "", "When no COMMAND is given, the usage help for the main command is displayed.",
                                   "If a COMMAND is specified, the help for that command is shown.", ""};
        positional(*help_node_, "COMMAND", "The COMMAND to display the usage help message for.", &helpTarget_, false);
        flag(*help_node_, "h", "help", "Show usage help for the help command and exit.", &helpHelp_);
    }

    int run(const std::vector<std::string>& args) {
        const std::vector<std::string> split = splitAttachedValues(args);
        // CLI11's parse of a vector consumes the arguments from the back, so they are handed over
        // in reverse order.
        std::vector<std::string> reversed(split.rbegin(), split.rend());
        try {
            rootApp_.parse(reversed);
        } catch (const CLI::ParseError& e) {
            // A help or version flag that was stored before the parse failed wins over the error:
            // the text is printed and the exit code is 0.
            if (help_) return printUsage(root_);
            if (version_) return printVersion();
            Node& failing = deepest();
            return TarvelCli::onParameterError(std::make_exception_ptr(ParameterException(messageFor(e, failing))),
                                               usage(failing));
        }
        if (help_) return printUsage(root_);
        if (version_) return printVersion();
        Node& selected = deepest();
        if (&selected == &root_)
            return TarvelCli::onParameterError(std::make_exception_ptr(ParameterException("Missing required subcommand")),
                                               usage(root_));
        // Must come before the call below, because the help node's command is null.
        if (&selected == help_node_) return runHelp();
        try {
            return selected.command->call();
        } catch (...) {
            // Whatever a command throws ends here and becomes a report and exit code 1, so no
            // exception of a command leaves run.
            return TarvelCli::onExecutionError(std::current_exception());
        }
    }

    // Parses without running anything or printing: what run would choose and the values given.
    TarvelCli::ParseOutcome parseOnly(const std::vector<std::string>& args) {
        TarvelCli::ParseOutcome outcome;
        const std::vector<std::string> split = splitAttachedValues(args);
        std::vector<std::string> reversed(split.rbegin(), split.rend());
        try {
            rootApp_.parse(reversed);
        } catch (const CLI::ParseError& e) {
            Node& failing = deepest();
            outcome.command = failing.fullName;
            // Matches the codes of run without calling a command: 0 when help or version was asked
            // for, otherwise 2.
            outcome.exitCode = help_ || version_ ? 0 : 2;
            outcome.error = messageFor(e, failing);
            outcome.usage = usage(failing);
            return outcome;
        }
        Node& selected = deepest();
        outcome.command = selected.fullName;
        outcome.usage = usage(selected);
        // A parse that names no command is an error in run as well; here just the code tells it,
        // and the error text stays as it was initialised.
        outcome.exitCode = &selected == &root_ && !help_ && !version_ ? 2 : 0;
        // Lists the options that were given, under the long name where there is one, with the last
        // value if repeated. Defaults and positionals are not listed.
        for (const auto& o : selected.options)
            if (o.option->count() > 0 && !o.option->results().empty())
                outcome.values.emplace_back(o.longName.empty() ? o.shortName : o.longName, o.option->results().back());
        return outcome;
    }

    // The usage shows options with values as "-k=<publicKeyFile>" and "--output=<outputFile>":
    // an argument "-k=value" or "--output=value" of an option that takes a value becomes the
    // option and its value, so that the value is exactly what follows "=" (empty included),
    // never "=value" and never the next argument. Arguments after "--" are left alone.
    std::vector<std::string> splitAttachedValues(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        bool positionalOnly = false;
        bool valueNext = false;  // the argument before was an option that takes the next one as value
        for (const auto& a : args) {
            // A value standing alone is copied unread, even when it starts with "-": in "-o --"
            // the second item is the file name and does not end the options.
            const bool isValue = valueNext;
            valueNext = false;
            if (positionalOnly || isValue || a.size() < 2 || a[0] != '-') {
                out.push_back(a);
                continue;
            }
            if (a == "--") {
                positionalOnly = true;
                out.push_back(a);
                continue;
            }
            const auto eq = a.find('=');
            const bool isLong = a[1] == '-';
            const std::string name = isLong ? a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)
                                            : a.substr(1, 1);
            const bool takesValue = isLong ? valueLongNames_.count(name) > 0 : valueShortNames_.count(name) > 0;
            // The "=" must follow the name directly. "--output=x" has it at 8, which is 2 plus the
            // 6 letters of the name, and is split; "-kfile=a" has it at 6 instead of 2 and is
            // passed on whole.
            if (takesValue && eq == (isLong ? 2 + name.size() : 2)) {
                out.push_back(a.substr(0, eq));
                out.push_back(a.substr(eq + 1));
            } else {
                out.push_back(a);
                // A bare "-k" claims the next argument, while "-kfile" brings its value along and
                // claims nothing.
                valueNext = takesValue && a.size() == (isLong ? 2 + name.size() : 2);
            }
        }
        return out;
    }

private:
    // Adds a command below its parent and registers it with the parent's CLI11 app, so the parent
    // must be set up first. Full names grow along the path: "list" under "devices" becomes "tarvel
    // devices list".
    Node& sub(Node& parent, const std::string& name, const std::string& description, Command* command) {
        nodes_.emplace_back();
        Node& n = nodes_.back();
        n.name = name;
        n.fullName = parent.fullName + " " + name;
        if (!description.empty()) n.description = {description};
        n.summary = description;
        n.app = parent.app->add_subcommand(name, description);
        n.command = command;
        parent.children.push_back(&n);
        return n;
    }

    // CLI11 keeps the address of the target and writes to it during the parse, so the target must
    // live as long as the tree. The empty label marks the record as a flag.
    void flag(Node& n, const std::string& s, const std::string& l, const std::string& description, bool* target) {
        OptionSpec o{s, l, "", description};
        o.option = n.app->add_flag(cliNames(s, l), *target, description);
        n.options.push_back(o);
    }

    void text(Node& n, const std::string& s, const std::string& l, const std::string& label, const std::string& description,
              std::function<void(const std::string&)> set, bool required = false, bool hidden = false) {
        OptionSpec o{s, l, label, description, required, hidden};
        // Without this entry splitAttachedValues would not recognise the option and would leave
        // "--name=value" in one piece.
        takesValue(s, l);
        o.option = n.app->add_option_function<std::string>(cliNames(s, l), std::move(set), description);
        if (required) o.option->required();
        n.options.push_back(o);
    }

    void integer(Node& n, const std::string& s, const std::string& l, const std::string& label,
                 const std::string& description, std::function<void(const std::int32_t&)> set) {
        OptionSpec o{s, l, label, description};
        takesValue(s, l);
        // CLI11 converts the text to a 32-bit integer; text that does not convert fails the parse,
        // and the setter is not called.
        o.option = n.app->add_option_function<std::int32_t>(cliNames(s, l), std::move(set), description);
        // An empty value ("--bits=") is no number, rather than no option.
        o.option->check(CLI::Validator(
            [](std::string& value) { return value.empty() ? std::string("an empty value is not a number") : std::string(); },
            "", "NonEmpty"));
        n.options.push_back(o);
    }

    // Flags must stay out of these sets. If "I" were in them, the argument after "-I" would pass
    // for its value, and in "-I -o=x" the "-o=x" would not be split.
    void takesValue(const std::string& s, const std::string& l) {
        if (!s.empty()) valueShortNames_.insert(s);
        if (!l.empty()) valueLongNames_.insert(l);
    }

    void positional(Node& n, const std::string& name, const std::string& description, std::string* target,
                    bool required = true) {
        // The label carries its brackets, "<name>" when required and "[name]" when optional, so
        // the usage and the error messages print it unchanged.
        PositionalSpec p{required ? "<" + name + ">" : "[" + name + "]", description, required};
        p.option = n.app->add_option(name, *target, description);
        if (required) p.option->required();
        n.positionals.push_back(p);
    }

    // Gives a command the server options. The setter holds a reference to the mixin, which
    // therefore has to be a member of a command object kept in the tree.
    void serverMixin(Node& n, ServerMixin& m) {
        text(n, "s", "server", "<server>",
             "Tarvel server (https://host[:port] or host[:port]; uses configured default when omitted)",
             [&m](const std::string& v) { m.server = v; });
        flag(n, "I", "ignore-ssl-trust", kIgnoreSslDescription, &m.ignoreSslTrust);
    }

    void keyOptions(Node& n, EphemeralKeyMixin& m) {
        text(n, "t", "type", "<keyType>", "Key type: ED25519 or RSA (default: ED25519)",
             [&m](const std::string& v) { m.keyType = v; });
        integer(n, "b", "bits", "<bitCount>", "Bit count for RSA keys (e.g. 2048, 3072, 4096)",
                [&m](const std::int32_t& v) { m.bitCount = v; });
        text(n, "", "timezone", "<timezone>", "IANA timezone override for policy evaluation (default: local system timezone)",
             [&m](const std::string& v) { m.timezone = v; });
    }

    // Walks from the root along the subcommands CLI11 has recognised: "devices list" leads from
    // the root over devices to list. It also serves after a failed parse, to find the command
    // whose usage is shown with the error.
    Node& deepest() {
        Node* n = &root_;
        for (;;) {
            auto chosen = n->app->get_subcommands();
            if (chosen.empty()) return *n;
            Node* next = nullptr;
            for (Node* c : n->children)
                if (c->app == chosen.back()) next = c;
            if (!next) return *n;
            n = next;
        }
    }

    static std::string messageFor(const CLI::ParseError& e, const Node& failing) {
        // A missing argument is reported in the tree's own wording, positionals first. "tarvel
        // sign" yields "Missing required parameter: '<connectionTarget>'"; with a target but no
        // key file it is "Missing required option: '-k=<publicKeyFile>'". Other errors keep
        // CLI11's text.
        if (dynamic_cast<const CLI::RequiredError*>(&e)) {
            for (const auto& p : failing.positionals)
                if (p.required && p.option->count() == 0) return "Missing required parameter: '" + p.label + "'";
            for (const auto& o : failing.options)
                if (o.required && o.option->count() == 0) return "Missing required option: '" + o.display() + "'";
        }
        return e.what();
    }

    // Help that was asked for goes to standard output with code 0; the usage shown after a
    // parameter error goes to standard error.
    int printUsage(const Node& n) {
        std::cout << usage(n) << std::flush;
        return 0;
    }

    int printVersion() {
        std::cout << quorlin::build::kVersion << std::endl;
        return 0;
    }

    int runHelp() {
        if (helpHelp_) return printUsage(*help_node_);
        if (helpTarget_.empty()) return printUsage(root_);
        // Looks at the root's direct children, so "help devices" finds its usage, while "help
        // list" is answered as unknown with exit code 2.
        for (const Node* c : root_.children)
            if (c->name == helpTarget_) return printUsage(*c);
        return TarvelCli::onParameterError(
            std::make_exception_ptr(ParameterException("Unknown subcommand '" + helpTarget_ + "'.")), usage(*help_node_));
    }

    // A tree must stay where it was built: CLI11 holds addresses of its members, and the setters
    // capture this.
    CLI::App rootApp_;
    Node root_;
    // A deque, because adding at its end leaves existing elements in place. The constructor's
    // references, the children pointers and help_node_ would dangle if a growing vector moved the
    // nodes.
    std::deque<Node> nodes_;
    Node* help_node_ = nullptr;
    bool help_ = false;
    bool version_ = false;
    bool helpHelp_ = false;
    std::string helpTarget_;
    // The option names that take a value in some command; none of them is a flag in another.
    std::set<std::string> valueShortNames_;
    std::set<std::string> valueLongNames_;
    // The constructor's body may hand out the addresses of these objects although they are
    // declared last, since members are built before the body runs.
    InitCommand init_;
    SignCommand sign_;
    IssueCommand issue_;
    AgentCommand agent_;
    DevicesCommand devices_;
    DevicesCommand::ListCommand list_;
    DevicesCommand::RevokeCommand revoke_;
};

}  // namespace

void TarvelCli::main(const std::vector<std::string>& args) {
    // The tree and its command objects are gone once this returns, so the hooks below run after
    // their destructors. The hooks must come before std::exit, which does not return.
    int code = execute(args);
    std::cout.flush();
    std::cerr.flush();
    common::ShutdownHooks::runAll();
    std::exit(code);
}

int TarvelCli::execute(const std::vector<std::string>& args) {
    // CLI11 writes into the command objects, so a new tree per call keeps the values of one call
    // out of the next.
    Tree tree;
    return tree.run(args);
}

TarvelCli::ParseOutcome TarvelCli::parse(const std::vector<std::string>& args) {
    Tree tree;
    return tree.parseOnly(args);
}

int TarvelCli::onExecutionError(const std::exception_ptr& error) {
    printError(error, logError(error));
    return 1;
}

int TarvelCli::onParameterError(const std::exception_ptr& parseError, const std::string& usageHelp) {
    printError(parseError, logError(parseError));
    std::cerr << usageHelp << std::flush;
    return 2;
}

namespace {

// True when the line before shows the cause already: its whole text, or the part before its
// details ("Server returned 500 for sign" of "Server returned 500 for sign: <body>"), which a
// wrapper quotes with the details cut short.
bool quotedIn(const std::string& before, const std::string& cause) {
    if (cause.empty()) return before.empty();
    if (before.find(cause) != std::string::npos) return true;
    const auto colon = cause.find(": ");
    // Requires at least 16 characters before the colon, so that a short general prefix does not
    // hide a cause. "Server returned 500 for sign" has 28 and is looked for together with its ":
    // "; a cause like "timeout: x" has 7 and is still shown unless quoted whole.
    return colon != std::string::npos && colon >= 16 && before.find(cause.substr(0, colon + 2)) != std::string::npos;
}

// A cause line of the report is cut to a readable length; the error log keeps it whole.
std::string shortened(const std::string& text) {
    constexpr std::size_t kMax = 300;
    if (text.size() <= kMax) return text;
    // Steps back over UTF-8 continuation bytes so that no character is cut in half: if a
    // three-byte character starts at byte 299, the cut moves from 300 to 299 and drops it whole.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

}  // namespace

// Applied after the control characters of a message are escaped; the other way round, the escaping
// would hit these colour sequences too.
std::string TarvelCli::red(const std::string& text) { return "\x1b[31;1m" + text + "\x1b[0m"; }
std::string TarvelCli::dim(const std::string& text) { return "\x1b[2m" + text + "\x1b[0m"; }

// Takes the message of the given error itself, not of its innermost cause. A missing or blank
// message is replaced by the type name without its namespaces, so that "a::b::C" is shown as "C".
std::string TarvelCli::rootMessage(const std::exception_ptr& error) {
    auto m = common::errorMessage(error);
    if (m && !common::text::isBlank(*m)) return *m;
    std::string type = common::errorTypeName(error);
    auto colon = type.rfind("::");
    return colon == std::string::npos ? type : type.substr(colon + 2);
}

void TarvelCli::printError(const std::exception_ptr& error, bool logged) {
    // Messages may quote what a peer sent (a server's algorithm names, a proxy's status line):
    // their control characters are shown escaped, so that no outside text drives the terminal.
    std::string r = rootMessage(error);
    std::string out = red("Error: ") + common::text::escapeControls(r) + "\n";
    std::string last = r;
    int depth = 0;
    // The limit of 100 ends the walk should a chain of causes lead back into itself.
    for (auto cause = common::errorCause(error); cause && depth < 100; cause = common::errorCause(cause), ++depth) {
        auto m = common::errorMessage(cause);
        // The comparison uses the raw text of the last line shown, before escaping and shortening.
        // A skipped cause does not replace it, so the next cause is again measured against what
        // the user has seen.
        if (m && !quotedIn(last, *m)) {
            out += red("  \u2192 ") + dim(common::text::escapeControls(shortened(*m))) + "\n";
            last = *m;
        }
    }
    if (logged) out += dim("  (Full details appended to ~/.tarvel/errors.log)") + "\n";
    std::cerr << out << std::flush;
}

std::string TarvelCli::logTimestamp(std::chrono::system_clock::time_point t) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
    // The remainder is negative for times before 1970: -250000 becomes 750000, the part of the
    // second that has passed.
    if (micros < 0) micros += 1000000;
    std::string s = common::datetime::formatLocal(t, "%Y-%m-%dT%H:%M");
    std::string seconds = common::datetime::formatLocal(t, "%S");
    // Zero parts at the end are left out: a full minute ends in "T10:15", while zero seconds with
    // a fraction are kept, as in "T10:15:00.005".
    if (seconds != "00" || micros != 0) s += ":" + seconds;
    if (micros != 0) {
        // Whole milliseconds take three digits, other fractions six: 5000 gives ".005" and 5001
        // gives ".005001".
        if (micros % 1000 == 0)
            s += common::text::format(".%03d", static_cast<int>(micros / 1000));
        else
            s += common::text::format(".%06d", static_cast<int>(micros));
    }
    return "[" + s + "]";
}

// Must not throw, as it runs while another error is being reported. A failure in finding the home
// folder, creating the directory or appending yields false, and printError then leaves out the
// line that points to the log.
bool TarvelCli::logError(const std::exception_ptr& error) {
    try {
        std::string dir = common::files::homeDirectory() + "/.tarvel";
        // The folder holds server answers: owner-only when the tool creates it, as the log is.
        common::files::createDirectories(dir, 0700);
        std::string record = logTimestamp(std::chrono::system_clock::now()) + "\n";
        // As in the report, a peer's text quoted in a message is written with its control
        // characters escaped.
        record += common::printableErrorChain(error) + "\n";
        common::files::append(dir + "/errors.log", record, 0600);
        return true;
    } catch (...) {
        return false;  // the log is best effort
    }
}

}  // namespace tarvel
