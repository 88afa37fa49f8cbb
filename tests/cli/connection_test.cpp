/*
 * How the command-line host finds what it connects with: connection
 * strings in -d (URI and key=value), their precedence over the options and
 * the PG* variables, and the password file.  Checked through the hidden
 * --print-config, which prints the configuration instead of running.
 */
#include "cli/cli_support.h"

namespace
{

/* A suite of its own: gtest wants one fixture class per suite name. */
class CliConnectionTest : public CliTest
{
};

const std::vector<std::string> g_env = {"PGHOST=127.0.0.1", "PGPORT=1", "PGUSER=someone"};
const std::string g_conn = "{\"host\":\"127.0.0.1\",\"port\":1,\"user\":\"someone\"";

struct config_case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expect; /* the whole document, or the error text looked for */
};

/* Each case printed as a document (expect starts with '{') or refused
 * with expect in the message and nothing on stdout. */
void check_cases(const std::vector<config_case> &cases, const std::vector<std::string> &base)
{
    for (const config_case &c : cases) {
        std::vector<std::string> env = base;
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> args = c.args;
        args.push_back("--print-config");
        cli_result r = run_cli(args, env);
        std::string what = testing::PrintToString(c.args);
        if (c.expect[0] == '{') {
            EXPECT_EQ(0, r.rc) << what << r.err;
            EXPECT_EQ(c.expect + "\n", r.out) << what;
        } else {
            EXPECT_EQ(1, r.rc) << what;
            EXPECT_EQ("", r.out) << what;
            EXPECT_NE(std::string::npos, r.err.find(c.expect)) << what << r.err;
        }
    }
}

TEST_F(CliConnectionTest, ConnectionStringsWinOverOptionsAndVariables)
{
    const std::string prefer = ",\"sslmode\":\"prefer\"}";
    std::vector<config_case> cases = {
        /* Every part of a URI, percent-decoded; application_name ignored. */
        {{"test", "-d",
          "postgresql://u%40x:p%3Aw%2F@db.example:6000/sh%20op?sslmode=verify-full&sslrootcert="
          "/ca.pem&sslcert=/c.pem&sslkey=/k.pem&channel_binding=require&sslsni=0&connect_"
          "timeout=9&require_auth=scram-sha-256&application_name=x"},
         {"PGSSLMODE=disable", "PGCONNECT_TIMEOUT=5", "PGREQUIREAUTH=md5"},
         "{\"host\":\"db.example\",\"port\":6000,\"user\":\"u@x\",\"password\":\"p:w/\","
         "\"database\":\"sh op\",\"require_auth\":\"scram-sha-256\",\"sslmode\":\"verify-full\","
         "\"sslrootcert\":\"/ca.pem\",\"sslcert\":\"/c.pem\",\"sslkey\":\"/k.pem\","
         "\"channel_binding\":\"require\",\"sslsni\":false,\"connect_timeout\":9}"},
        /* An IPv6 literal; what the URI leaves out comes from the variables. */
        {{"test", "-d", "postgres://[::1]:5433/d"},
         {},
         "{\"host\":\"::1\",\"port\":5433,\"user\":\"someone\",\"database\":\"d\"" + prefer},
        {{"test", "-d", "postgresql://"},
         {"PGDATABASE=envdb"},
         g_conn + ",\"database\":\"envdb\"" + prefer},
        {{"test", "-d", "postgresql://h/d?&ssl=true&"},
         {},
         "{\"host\":\"h\",\"port\":1,\"user\":\"someone\",\"database\":\"d\",\"sslmode\":"
         "\"require\"}"},
        /* The string wins over -h, -p and -U (libpq's order in psql);
         * what it leaves out the options give. */
        {{"test", "-h", "other", "-p", "2", "-U", "zed", "-d", "host=h dbname=x"},
         {},
         "{\"host\":\"h\",\"port\":2,\"user\":\"zed\",\"database\":\"x\"" + prefer},
        {{"test", "-d", "dbname=x sslmode=require connect_timeout=0 port=7"},
         {"PGSSLMODE=disable", "PGCONNECT_TIMEOUT=5"},
         "{\"host\":\"127.0.0.1\",\"port\":7,\"user\":\"someone\",\"database\":\"x\","
         "\"sslmode\":\"require\",\"connect_timeout\":0}"},
        /* Quoted values with \' and \\, spaces around '=', later wins. */
        {{"test", "-d",
          "  host = 'a b'  dbname='it\\'s' password='x\\\\y z' user=o\\'k dbname  =last "},
         {},
         "{\"host\":\"a b\",\"port\":1,\"user\":\"o'k\",\"password\":\"x\\\\y z\","
         "\"database\":\"last\"" +
             prefer},
        /* A password in the string needs no prompt (stdin is no terminal). */
        {{"test", "-W", "-d", "password=pw"}, {}, g_conn + ",\"password\":\"pw\"" + prefer},
        /* -w undoes -W: never prompt. */
        {{"test", "-W", "-w"}, {}, g_conn + prefer},
        /* -h takes IPv6 literals, bare or in brackets. */
        {{"test", "-h", "[::1]"}, {}, "{\"host\":\"::1\",\"port\":1,\"user\":\"someone\"" + prefer},
        /* The dump goes to standard output, as PostgreSQL's dump does. */
        {{"dump", "-d", "postgresql://h/shop"},
         {},
         "{\"host\":\"h\",\"port\":1,\"user\":\"someone\",\"database\":\"shop\",\"out_path\":"
         "\"-\",\"to_stdout\":true,\"complete\":true" +
             prefer},
        /* A plain name with no '=' stays a database name. */
        {{"test", "-d", "my db"}, {}, g_conn + ",\"database\":\"my db\"" + prefer},

        {{"test", "-d", "postgresql://h/db?foo=1"}, {}, "unsupported connection option \"foo\""},
        {{"test", "-d", "hostaddr=1.2.3.4"}, {}, "unsupported connection option \"hostaddr\""},
        {{"test", "-d", "postgresql://h/db?sslmode"}, {}, "needs one \"=\""},
        {{"test", "-d", "postgresql://h/db?ssl=false"}, {}, "ssl takes only \"true\""},
        {{"test", "-d", "postgresql://[::1/db"}, {}, "missing \"]\""},
        {{"test", "-d", "postgresql://[::1]x/db"}, {}, "after the IPv6 host address"},
        {{"test", "-d", "postgresql://h1,h2/db"}, {}, "several hosts"},
        {{"test", "-d", "host=a,b"}, {}, "several hosts"},
        {{"test", "-d", "dbname='x"}, {}, "unterminated quoted value of \"dbname\""},
        {{"test", "-d", "dbname x=y"}, {}, "missing \"=\" after \"dbname\""},
        {{"test", "-d", "=y"}, {}, "missing keyword"},
        {{"test", "-d", "postgresql://h/d%4"}, {}, "invalid percent-encoded token"},
        {{"test", "-d", "postgresql://h/a%00b"}, {}, "forbidden value %00"},
        {{"test", "-d", "postgresql://h:/db"}, {}, "empty port"},
        {{"test", "-d", "postgresql://h:99999/db"}, {}, "invalid port \"99999\""},
        {{"test", "-d", "connect_timeout=soon"}, {}, "invalid connect_timeout \"soon\""},
        {{"test", "-d", "sslmode=" + std::string(16, 'x')}, {}, "sslmode is too long"},
        {{"test", "-d", "host=/tmp"}, {}, "only TCP"},
    };
    check_cases(cases, g_env);
}

/* libpq's password file: first match wins, '*' matches anything, "\:"
 * and "\\" are a colon and a backslash, the password ends at the next bare
 * colon; consulted only when no password was given. */
TEST_F(CliConnectionTest, PasswordFileIsReadAsLibpqReadsIt)
{
    std::string file = dir + "/pgpass";
    std::ofstream(file) << "# comment:line:with:all:fields\n"
                           "localhost:5432:postgres:someone:lh\r\n"
                           "127.0.0.1:1:shop:someone:right\\:pw\\\\x:rest\n"
                           "db\\:x:1:*:someone:escaped\n"
                           "*:*:*:four\n"
                           "*:*:empty:someone:\n"
                           "*:*:*:someone:fallback\n";
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    std::string other = dir + "/other";
    std::ofstream(other) << "*:*:*:*:from-other\n";
    ASSERT_EQ(0, chmod(other.c_str(), 0600));

    const std::string pf = "PGPASSFILE=" + file;
    std::string prefer = ",\"sslmode\":\"prefer\"}";
    std::vector<config_case> cases = {
        {{"test", "-d", "shop"},
         {pf},
         g_conn + ",\"password\":\"right:pw\\\\x\",\"database\":\"shop\"" + prefer},
        {{"test", "-d", "other"},
         {pf},
         g_conn + ",\"password\":\"fallback\",\"database\":\"other\"" + prefer},
        {{"test", "-d", "empty"},
         {pf},
         g_conn + ",\"password\":\"fallback\",\"database\":\"empty\"" + prefer},
        {{"test", "-h", "db:x"},
         {pf},
         "{\"host\":\"db:x\",\"port\":1,\"user\":\"someone\",\"password\":\"escaped\"" + prefer},
        {{"test", "-U", "nobody"},
         {pf},
         "{\"host\":\"127.0.0.1\",\"port\":1,\"user\":\"nobody\"" + prefer},
        {{"test", "-U", "four"},
         {pf},
         "{\"host\":\"127.0.0.1\",\"port\":1,\"user\":\"four\"" + prefer},
        /* A password given otherwise wins. */
        {{"test"}, {pf, "PGPASSWORD=env"}, g_conn + ",\"password\":\"env\"" + prefer},
        {{"test", "-d", "password=given"}, {pf}, g_conn + ",\"password\":\"given\"" + prefer},
        /* The passfile keyword names another file. */
        {{"test", "-d", "passfile=" + other},
         {pf},
         g_conn + ",\"password\":\"from-other\"" + prefer},
    };
    check_cases(cases, g_env);

    /* No host given: the default matches "localhost", the default port
     * 5432 and database "postgres"; $HOME/.pgpass without PGPASSFILE. */
    std::string home_file = dir + "/.pgpass";
    ASSERT_EQ(0, rename(file.c_str(), home_file.c_str()));
    check_cases({{{"test"},
                  {"PGUSER=someone", "HOME=" + dir, "PGPASSFILE="},
                  "{\"user\":\"someone\",\"password\":\"lh\"" + prefer}},
                {});

    /* Readable by others: ignored with libpq's warning. */
    ASSERT_EQ(0, chmod(home_file.c_str(), 0644));
    cli_result r =
        run_cli({"test", "--print-config"}, {"PGUSER=someone", "HOME=" + dir, "PGPASSFILE="});
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("{\"user\":\"someone\"" + prefer + "\n", r.out);
    EXPECT_NE(std::string::npos,
              r.err.find("warning: password file \"" + home_file + "\" has group or world access"))
        << r.err;
}

/* The password file against a real login: the SCRAM role logs in with
 * its password from the file, and with -w and no password fails with the
 * server's text instead of asking. */
TEST_F(CliConnectionTest, PasswordFileLogsInAndNoPasswordNeverPrompts)
{
    REQUIRE_SANDBOX();
    const sandbox_info *sb = sandbox_server();
    std::string file = dir + "/pgpass";
    std::ofstream(file) << "*:" << sb->port << ":*:" SANDBOX_SCRAM_USER ":" SANDBOX_SCRAM_PASSWORD
                        << "\n";
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    std::vector<std::string> env = sandbox_env(SANDBOX_SCRAM_USER);
    env.push_back("PGPASSFILE=" + file);
    cli_result r = run_cli({"test"}, env);
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ(0u, r.out.find("OK: PostgreSQL ")) << r.out;

    r = run_cli({"test", "-w"}, sandbox_env(SANDBOX_SCRAM_USER));
    EXPECT_EQ(1, r.rc);
    EXPECT_NE(std::string::npos, r.err.find("password")) << r.err;
}

} // namespace
