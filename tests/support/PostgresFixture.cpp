// The PostgreSQL server that the tests of a CTest run share: "start FILE" starts one and writes
// its directory to FILE, "stop FILE" stops it and removes both. Without a server to start, it
// writes nothing and the tests that need one skip.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/PostgresServer.h"

int main(int argc, char** argv) {
    using Velmora::Net::VmQuorvane::Testing::PostgresServer;
    const std::string command = argc == 3 ? argv[1] : "";
    if (command != "start" && command != "stop") {
        std::cerr << "usage: vmqrv_postgres_fixture start|stop FILE\n";
        return 2;
    }
    const std::string file = argv[2];
    try {
        if (command == "start") {
            std::filesystem::remove(file);
            if (const auto reason = PostgresServer::missing()) {
                std::cout << "skipped: " << *reason << '\n';
                return 0;
            }
            PostgresServer server;
            std::ofstream(file) << server.directory() << '\n';
            server.detach();
            std::cout << "PostgreSQL running in " << server.directory() << '\n';
            return 0;
        }
        std::string directory;
        std::ifstream(file) >> directory;
        if (!directory.empty()) {
            PostgresServer server(directory);
            server.stop();
            std::filesystem::remove_all(directory);
        }
        std::filesystem::remove(file);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vmqrv_postgres_fixture " << command << ": " << error.what() << '\n';
        return 1;
    }
}
