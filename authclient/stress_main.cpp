// Test helper, through libauthclient.so:
//   authclient_stress USER COUNT [ADDRESS] COUNT wrong passcodes for USER
//                                          (from the IPv4 client ADDRESS)
//   authclient_stress --check USER CODE    one check; exit 0 accepted,
//                                          10 denied, 1 anything else
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelclient.h"

int main(int argc, char** argv) {
  const bool once = argc == 4 && std::strcmp(argv[1], "--check") == 0;
  if ((argc < 3 || argc > 4) && !once) {
    std::fprintf(stderr, "usage: authclient_stress USER COUNT [ADDRESS] | --check USER PASSCODE\n");
    return 2;
  }
  KEL_HANDLE h = 0;
  if (KelInitialize() != 1 || QV_Init(&h) != ACM_OK) return 1;
  if (once) {
    int status = QV_Check(h, argv[3], argv[2]);
    QV_Close(h);
    return status == ACM_OK ? 0 : status == ACM_ACCESS_DENIED ? 10 : 1;
  }
  in_addr address{};
  if (argc == 4 && (inet_pton(AF_INET, argv[3], &address) != 1 ||
                    KelSetUserClientAddress(h, ntohl(address.s_addr)) != ACM_OK))
    return 1;
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i)
    if (QV_Check(h, "0000000000", argv[1]) != ACM_ACCESS_DENIED) return 1;
  QV_Close(h);
  return 0;
}
