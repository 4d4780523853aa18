// Every outside service of the desktop self-check on 127.0.0.1, for a program that
// runs outside the test suite: packaging/try-install points an installed `velunor`
// in a fresh Debian root at them.
//
// Usage: self_check_fakes FOLDER
// Writes FOLDER/settings.json and FOLDER/ca.pem (the trust of the picture server),
// prints "ready" and serves until its standard input closes.

#include <filesystem>
#include <iostream>
#include <string>

#include "core/files.h"
#include "support/self_check_world.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velunor;
using namespace velunor::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: self_check_fakes FOLDER\n";
        return 2;
    }
    fs::path folder = argv[1];
    SelfCheckWorld world;
    write_text(folder / "settings.json", world.settings_json());
    fs::copy_file(world.env().at("SSL_CERT_FILE"), folder / "ca.pem",
                  fs::copy_options::overwrite_existing);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
