// Prints the access key in the trailer of the file named on the command line
// exactly as the program reads it at start-up; exit status 1 when there is none.
#include "keytrailer/keytrailer.h"

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: keytrailer_read <file>\n";
    return 2;
  }
  const std::string key = keytrailer::Read(argv[1]);
  std::cout << key;
  return key.empty() ? 1 : 0;
}
