/*
 * The table of commands, the general usage text, and what the commands
 * share: reading a catalogue reply, failure messages.
 */
#include "commands.h"

#include "cli.h"
#include "text_format.h"

#include <cstdio>
#include <cstring>

namespace
{

const command_def *const g_commands[] = {&g_cmd_test, &g_cmd_databases, &g_cmd_tables, &g_cmd_dump,
                                         &g_cmd_restore};

const char *const g_usage_main =
    "veltrano-pgdump inspects PostgreSQL databases and dumps them into plain SQL\n"
    "scripts.\n"
    "\n"
    "Usage:\n"
    "  veltrano-pgdump [OPTION]... COMMAND [OPTION]...\n"
    "\n"
    "Commands:\n"
    "  test        log in and show the server version\n"
    "  databases   list the databases that are not templates\n"
    "  tables      list the tables of schema public, with row estimates and sizes\n"
    "  dump        write the database into one SQL script\n"
    "  restore     replay a SQL script into a database\n"
    "  help [CMD]  show help for a command\n"
    "\n"
    "Connection options:\n"
    "  -h, --host=HOST          host name, IPv4 or IPv6 address (default: $PGHOST, then\n"
    "                           127.0.0.1)\n"
    "  -p, --port=PORT          server port (default: $PGPORT, then 5432)\n"
    "  -U, --username=USER      user name (default: $PGUSER, then the login name)\n"
    "  -d, --dbname=DBNAME      database (default: $PGDATABASE; test and databases\n"
    "                           use \"postgres\" without one), or a connection\n"
    "                           string whose values win over the options:\n"
    "                           postgresql://USER:PASS@HOST:PORT/DB?sslmode=require\n"
    "                           or \"host=HOST port=PORT dbname=DB sslmode=require\"\n"
    "  -W, --password           prompt for the password (default: $PGPASSWORD, then\n"
    "                           the password file $PGPASSFILE or ~/.pgpass)\n"
    "  -w, --no-password        never prompt for a password\n"
    "      --require-auth=LIST  authentication methods the server may ask for, as\n"
    "                           libpq's require_auth (default: $PGREQUIREAUTH)\n"
    "      --config=FILE        take the whole configuration JSON from FILE (\"-\" for\n"
    "                           standard input) as it is; the connection and dump\n"
    "                           options above and below are then refused\n"
    "\n"
    "Other options:\n"
    "      --json               print the library's JSON replies as they are\n"
    "  -V, --version            show the version and exit\n"
    "  -?, --help               show this help and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 130 when a dump or restore was\n"
    "cancelled.\n";

} // namespace

const command_def *find_command(const std::string &name)
{
    for (const command_def *c : g_commands)
        if (name == c->name)
            return c;
    return nullptr;
}

std::string commands_taking(const std::string &long_name)
{
    std::string out;
    for (const command_def *c : g_commands)
        for (const char *const *o = c->own_options; o != nullptr && *o != nullptr; o++)
            if (long_name == *o)
                out += std::string(out.empty() ? "" : " and ") + c->name;
    return out;
}

void print_usage(const std::string &topic)
{
    const command_def *c = find_command(topic);
    fputs(c != nullptr ? c->usage : g_usage_main, stdout);
}

/* Like psql, point at the password options when a login without one was
 * refused for it. */
void password_hint(const target &t, const std::string &error)
{
    if (t.no_password && error.find("password") != std::string::npos)
        fprintf(stderr, "%s: hint: no password was given; use -W or set PGPASSWORD\n", g_prog);
}

bool reply_ok(const target &t, const char *reply, json &doc)
{
    doc = reply_parse(reply);
    if (!doc.is_object()) {
        error_msg(std::string("unreadable reply from the library: ") + (reply ? reply : "(null)"));
        return false;
    }
    if (!jflag(doc, "ok")) {
        std::string text = jstr(doc, "error");
        error_msg(text.empty() ? std::string("failed without a reason") : text);
        password_hint(t, text);
        return false;
    }
    return true;
}

int json_exit(const char *reply)
{
    printf("%s\n", reply);
    return jflag(reply_parse(reply), "ok") ? EXIT_OK : EXIT_FAIL;
}
