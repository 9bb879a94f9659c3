/* A test PAM module that names another user: "user=NAME" sets PAM_USER, as
 * a module between two lines of a stack may. */
#include <security/pam_modules.h>
#include <string.h>

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], "user=", 5) == 0) return pam_set_item(pamh, PAM_USER, argv[i] + 5);
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh, (void)flags, (void)argc, (void)argv;
  return PAM_SUCCESS;
}
