// Test fixture of the certificate flows: the certificate store's fixture
// with a domain (root and DC credentials), and relaysvc as a test service.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "admin/registrations/certificate.h"
#include "admin/registrations/service_ops.h"
#include "platform/registry/test_values.h"
#include "runtime/cert/cert_fixture.h"

namespace qv::admin::testing {

using qv::cert::testing::Pair;

class CertificateFlowTest : public qv::cert::testing::CertTest {
 protected:
  void SetUp() override {
    CertTest::SetUp();
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    // relaysvc is the test service, started the way the service layer
    // starts a program without systemd.
    std::string program = root_ + "/bin/relaysvc";
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_symlink(std::string(getenv("QV_BUILD_DIR")) + "/bin/admin_fake_service", program);
    qv::reg::testing::SetTextValue("SYSTEM\\CurrentControlSet\\Services\\relaysvc", "ImagePath", program);
    MakeDomain();
  }
  void TearDown() override {
    ControlService(kProxyService, kServiceStop, nullptr);
    unsetenv("TAVRIK_ROOT");
    CertTest::TearDown();
  }

  // Writes <name>.crt and its key file <name>.key.
  std::string WriteCredentials(const Pair& pair, const std::string& name) {
    std::string cert = root_ + "/" + name + ".crt";
    WriteFile(cert, pair.cert);
    qv::cert::SecureBytes der = pair.Pkcs8();
    std::string key = KeyFileFor(cert);
    EXPECT_EQ(errQVKeyFileAddPrivateKeyToEndEx(key.c_str(), der.data(), static_cast<uint32_t>(der.size()), "s3cret"),
              0u);
    return cert;
  }
  static uint32_t State() { return QueryServiceState(kProxyService); }
};

}  // namespace qv::admin::testing
