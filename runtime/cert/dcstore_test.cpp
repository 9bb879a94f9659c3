#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/eventtext/eventtext.h"
#include "platform/paths/paths.h"
#include "qvcert.h"
#include "runtime/cert/cert_fixture.h"
#include "runtime/cert/dcstore.h"
#include "runtime/cert/kek.h"

namespace {

using namespace qv::cert;
using namespace qv::cert::testing;
using Bytes = std::vector<uint8_t>;

class DcStoreTest : public CertTest {
 protected:
  Bytes Value(const char* name) {
    auto key = ProductKey();
    uint32_t size = 0;
    if (qv::reg::QueryValue(key.get(), name, nullptr, nullptr, &size) != qv::reg::ERROR_SUCCESS) return {};
    Bytes out(size);
    EXPECT_EQ(qv::reg::QueryValue(key.get(), name, nullptr, out.data(), &size), qv::reg::ERROR_SUCCESS);
    return out;
  }
  // What a store in another process writes: the certificate first, then the key.
  void WritePair(const Bytes& cert, const SecureBytes& pkcs8) {
    uint8_t* enc = nullptr;
    uint32_t encLength = 0;
    ASSERT_EQ(CMEncKey(pkcs8.data(), static_cast<uint32_t>(pkcs8.size()), &enc, &encLength), QV_OK);
    auto key = ProductKey();
    EXPECT_EQ(qv::reg::SetValue(key.get(), "DCCert", qv::reg::REG_BINARY, cert.data(),
                                static_cast<uint32_t>(cert.size())),
              qv::reg::ERROR_SUCCESS);
    EXPECT_EQ(qv::reg::SetValue(key.get(), "DCKey", qv::reg::REG_BINARY, enc, encLength), qv::reg::ERROR_SUCCESS);
    CMDestroyCert(enc, encLength);
  }
  Bytes LoadedCert() {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (CMAgentGetDCCert(&bytes, &length) != QV_OK) return {};
    Bytes out(bytes, bytes + length);
    CMDestroyCert(bytes, length);
    return out;
  }
};

TEST_F(DcStoreTest, CommonNameMustBeginWithTheMachineName) {
  MakeDomain();
  ProductKey();
  // Capital and small letters, with a DNS suffix: accepted.
  Pair dc = MakeIssued("CN=dc1.corp.example.com,O=Example", SharedKey(1), ca_);
  ASSERT_EQ(StoreDc(dc), QV_OK);
  EXPECT_EQ(Value("DCCert"), dc.cert);
  EXPECT_EQ(LoadedCert(), dc.cert);

  // Another machine's name, or one that only shares a prefix: refused, nothing changed.
  for (const char* name : {"CN=DC2.example.com", "CN=D", "O=Example,CN=WKS9"}) {
    SCOPED_TRACE(name);
    Pair other = MakeIssued(name, SharedKey(2), ca_);
    EXPECT_EQ(StoreDc(other), QVS_CM_NAME_MISMATCH);
    EXPECT_EQ(Value("DCCert"), dc.cert);
    EXPECT_EQ(LoadedCert(), dc.cert);
  }
  // A ';' inside another item's value is not a common name of its own.
  Pair sneaky = MakeIssued("O=x;Common Name=DC1,CN=evil", SharedKey(2), ca_);
  EXPECT_EQ(StoreDc(sneaky), QVS_CM_NAME_MISMATCH);
  // A subject without a common name is accepted.
  Pair noCn = MakeIssued("O=Example", SharedKey(2), ca_);
  EXPECT_EQ(StoreDc(noCn), QV_OK);
}

TEST_F(DcStoreTest, KeyThatIsNotTheCertificatesIsRefused) {
  MakeDomain();
  ProductKey();
  SecureBytes otherKey = PrivateKeyToPkcs8(SharedKey(2));
  EXPECT_EQ(CMAgentStoreDCCert(dc_.cert.data(), static_cast<uint32_t>(dc_.cert.size()), otherKey.data(),
                               static_cast<uint32_t>(otherKey.size())),
            QVS_CM_CRYPTO);
  EXPECT_TRUE(Value("DCCert").empty());
}

TEST_F(DcStoreTest, KeyOfWholeBlocksGetsAFullPaddingBlockAndLoadsUnchanged) {
  MakeDomain();
  ProductKey();
  // Key sizes in steps of 8 bits move the PKCS #8 length through every residue.
  EVP_PKEY* key = nullptr;
  SecureBytes der;
  for (int bits = 1024; bits <= 1536 && !key; bits += 8) {
    EVP_PKEY* k = GenerateRsaKey(bits);
    SecureBytes d = PrivateKeyToPkcs8(k);
    if (d.size() % 8 == 0) {
      key = k;
      der = std::move(d);
    } else {
      EVP_PKEY_free(k);
    }
  }
  ASSERT_NE(key, nullptr);
  Pair dc = MakeIssued("CN=DC1", key, ca_);
  ASSERT_EQ(CMAgentStoreDCCert(dc.cert.data(), static_cast<uint32_t>(dc.cert.size()), der.data(),
                               static_cast<uint32_t>(der.size())),
            QV_OK);
  EXPECT_EQ(Value("DCKey").size(), der.size() + 8);
  auto record = CurrentDcRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->key.data(), record->key.data() + record->key.size()), Bytes(der.data(), der.data() + der.size()));
  EVP_PKEY* loaded = nullptr;
  ASSERT_EQ(CMGetDCPrivateKey(&loaded), QV_OK);
  EXPECT_EQ(EVP_PKEY_eq(loaded, key), 1);
  CMDestroyKey(&loaded);
  EVP_PKEY_free(key);
}

TEST_F(DcStoreTest, KeyFromAnotherMachineDoesNotLoad) {
  MakeDomain();
  ProductKey();
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  ASSERT_EQ(CMShutdownDCSide(), QV_OK);
  WriteFile(machineId_, "22222222222222222222222222222222\n");
  EXPECT_EQ(LoadCMRegistry(), QVS_CM_CRYPTO);
  EXPECT_EQ(CMInitDCSide(), QVS_CM_CRYPTO);
  EXPECT_TRUE(LoadedCert().empty());
  // Facts that cannot be read.
  setenv("QV_MACHINE_ID_FILE", (root_ + "/absent").c_str(), 1);
  uint8_t kek[16];
  EXPECT_EQ(GetKeyEncKey(kek), QVS_CM_REGISTRY);
}

// Device numbers change between boots (LVM, NVMe); the stored key still
// opens. A re-made root file system (a new UUID) does not open it.
TEST_F(DcStoreTest, KeySurvivesARenumberedDeviceNotANewFileSystem) {
  MakeDomain();
  ProductKey();
  FakeRootVolume("8:1", "sda1", "0c1d2e3f-1111-4222-8333-444455556666");
  qv::host::VolumeFacts before;
  int error = 0;
  ASSERT_TRUE(qv::host::GetVolumeFacts(&before, &error));
  EXPECT_EQ(before.uuid, "0c1d2e3f-1111-4222-8333-444455556666");
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  ASSERT_EQ(CMShutdownDCSide(), QV_OK);

  FakeRootVolume("259:3", "nvme0n1p1", "0c1d2e3f-1111-4222-8333-444455556666");
  qv::host::VolumeFacts after;
  ASSERT_TRUE(qv::host::GetVolumeFacts(&after, &error));
  ASSERT_NE(after.device, before.device);
  EXPECT_EQ(LoadCMRegistry(), QV_OK);
  EXPECT_EQ(LoadedCert(), dc_.cert);

  FakeRootVolume("259:3", "nvme0n1p1", "9f8e7d6c-0000-4000-8000-000000000000");
  EXPECT_EQ(LoadCMRegistry(), QVS_CM_CRYPTO);
}

TEST_F(DcStoreTest, StartWithoutProductKeyOrCertificate) {
  MakeDomain();  // writes CACertPath, creating the key
  qv::reg::DeleteKey(qv::reg::HKEY_LOCAL_MACHINE, kProductKey);
  EXPECT_EQ(CMInitDCSide(), QVS_CM_REGISTRY);
  InstallRoot(ca_);
  EXPECT_EQ(CMInitDCSide(), QV_OK);  // no certificate: a warning only
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(CMAgentGetDCCert(&bytes, &length), QVE_CM_NO_DC_CERT);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(CMGetDCPrivateKey(&key), QVS_CM_NO_CREDENTIALS);
  EXPECT_EQ(CMGetSessionCertLifetime(), 28800u);
}

TEST_F(DcStoreTest, DeletingDcKeyByHandKeepsThePairAndTheWatcher) {
  MakeDomain();
  ProductKey();
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  ASSERT_EQ(CMInitDCSide(), QV_OK);
  ASSERT_TRUE(DcWatcherRunning());
  {
    auto key = ProductKey();
    ASSERT_EQ(qv::reg::DeleteValue(key.get(), "DCKey"), qv::reg::ERROR_SUCCESS);
  }
  // The lifetime is read before the pair, so it shows that a reload ran.
  SetDword("SessionCertLifetime", 3);
  ASSERT_TRUE(Eventually([] { return CMGetSessionCertLifetime() == 3 * 3600u; }));
  EXPECT_EQ(LoadedCert(), dc_.cert);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(CMGetDCPrivateKey(&key), QV_OK);
  CMDestroyKey(&key);
  EXPECT_TRUE(DcWatcherRunning());
  SetDword("SessionCertLifetime", 5);
  EXPECT_TRUE(Eventually([] { return CMGetSessionCertLifetime() == 5 * 3600u; }));
}

TEST_F(DcStoreTest, WatcherPicksUpAPairStoredByAnotherProcess) {
  MakeDomain();
  ProductKey();
  ASSERT_EQ(CMInitDCSide(), QV_OK);
  ASSERT_TRUE(LoadedCert().empty());
  WritePair(dc_.cert, dc_.Pkcs8());
  EXPECT_TRUE(Eventually([&] { return LoadedCert() == dc_.cert; }));
}

TEST_F(DcStoreTest, DeleteAndShutdown) {
  MakeDomain();
  ProductKey();
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  ASSERT_EQ(CMAgentDeleteDCCert(), QV_OK);
  EXPECT_TRUE(LoadedCert().empty());
  EXPECT_TRUE(Value("DCCert").empty());
  EXPECT_TRUE(Value("DCKey").empty());
  EXPECT_EQ(LoadCMRegistry(), QVE_CM_NO_DC_CERT);
  qv::reg::DeleteKey(qv::reg::HKEY_LOCAL_MACHINE, kProductKey);
  EXPECT_EQ(CMAgentDeleteDCCert(), QVS_CM_REGISTRY);
  EXPECT_EQ(StoreDc(dc_), QVS_CM_REGISTRY);
}

// A local user without privileges cannot read the stored key, whatever the
// umask of the installing process; a product key left readable by an older
// version is narrowed by the store, with an event.
TEST_F(DcStoreTest, StoredKeyIsRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // others may traverse up to the registry
  QVEventTextReload();
  MakeDomain();
  const std::string dir = root_ + "/etc/tavrik/registry/software/tavrik/qvnetwork";
  const std::string file = dir + "/@key.reg";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_NE(st.st_mode & 0044, 0u);  // as settings keys are made
  const mode_t umaskBefore = umask(0);
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  umask(umaskBefore);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream events(qv::paths::LogDir() + "/events.jsonl");
  const std::string log((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("\"code\":\"0x800027E2\""), std::string::npos) << log;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    if (open(file.c_str(), O_RDONLY) >= 0) _exit(1);
    qv::reg::Key key;
    if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, kProductKey, qv::reg::KEY_QUERY_VALUE) == qv::reg::ERROR_SUCCESS) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child check " << WEXITSTATUS(status);
  // Rewrites keep the mode.
  SetDword("SessionCertLifetime", 4);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What one store in another process writes first and second may be apart
// for a moment; a pair that stays apart fails the load after the settle time.
TEST_F(DcStoreTest, PairThatStaysApartFailsAfterTheSettleTime) {
  MakeDomain();
  ProductKey();
  SetDcSettleTimeForTest(300);
  ASSERT_EQ(CMInitDCSide(), QV_OK);
  ASSERT_TRUE(DcWatcherRunning());
  WritePair(dc_.cert, PrivateKeyToPkcs8(SharedKey(2)));
  // The watcher gives up on its own, without a further change.
  EXPECT_TRUE(Eventually([] { return !DcWatcherRunning(); }));
  EXPECT_EQ(LoadCMRegistry(), QVS_CM_CRYPTO);
  EXPECT_TRUE(LoadedCert().empty());
  // So does a start-up that finds the pair.
  CMShutdownDCSide();
  EXPECT_EQ(CMInitDCSide(), QVS_CM_CRYPTO);
  SetDcSettleTimeForTest(300);               // forgets the pair seen so far
  EXPECT_EQ(CMInitDCSide(), QVS_CM_CRYPTO);  // a start-up waits out the settle time first
  // A good pair afterwards loads at once.
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  EXPECT_EQ(LoadedCert(), dc_.cert);
}

TEST_F(DcStoreTest, EncryptionRoundTripAndTamperedInput) {
  const Bytes plain(37, 0x61);
  uint8_t* enc = nullptr;
  uint32_t encLength = 0;
  ASSERT_EQ(CMEncKey(plain.data(), 37, &enc, &encLength), QV_OK);
  EXPECT_EQ(encLength, 40u);
  uint8_t* dec = nullptr;
  uint32_t decLength = 0;
  ASSERT_EQ(CMDecKey(enc, encLength, &dec, &decLength), QV_OK);
  EXPECT_EQ(Bytes(dec, dec + decLength), plain);
  CMDestroyCert(dec, decLength);
  EXPECT_EQ(CMDecKey(enc, encLength - 3, &dec, &decLength), QVS_CM_CRYPTO);
  EXPECT_EQ(dec, nullptr);
  CMDestroyCert(enc, encLength);
}

}  // namespace
