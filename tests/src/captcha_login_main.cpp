// The token command's login as it goes when the service asks for a captcha.
// The service asks only a password grant for one, and the command's own login
// starts by device code; so this program starts the command's login with a
// password grant for the login and password it is given, without an answer,
// and from the service's captcha reply on the command answers as it does for
// a user: its prompts, on the terminal this program runs on.
//
// Usage: captcha_login TOKEN_FILE LOGIN url|image, with the password in the
// environment variable CAPTCHA_LOGIN_PASSWORD (off the command line, which a
// terminal's record shows).
// Prints "Token saved\n" and exits 0 once the token is in TOKEN_FILE; prints
// "Error: {1}\n" and exits 1 when the login fails.
#include "src/client_utils.h"
#include "src/messages.h"
#include "src/sync_folder_checks.h"
#include "src/token_command.h"
#include "src/user_paths.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

int main(int argc, char** argv) {
    using namespace velbox;
    const char* password = std::getenv("CAPTCHA_LOGIN_PASSWORD");
    if (argc != 4 || !password)
        return 2;
    try {
        const std::locale loc = make_user_locale();
        std::locale::global(loc);
        std::cout.imbue(loc);
        options opts;
        opts.set("proxy", "no", true, false);
        std::string token;
        {
            token_core core = token_command::implementation::make_core();
            const auto login = std::make_shared<token_command::implementation>();
            login->prepare(core, opts);
            login->login = argv[2];
            login->password = password;
            login->start_password_grant(std::string(), std::string(),
                                        std::string(argv[3]) == "url");
            token = login->wait_and_shut_down();
        }
        if (!write_token_file(argv[1], token))
            throw std::runtime_error("failed to save token");
        print_to_stdout("Token saved\n");
        return 0;
    } catch (const std::exception& e) {
        print_error(e);
    }
    return 1;
}
