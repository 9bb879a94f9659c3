// What the dialog sends to the caller's terminal.
#pragma once

namespace dialgate::text {

// Prompts end in a blank and carry no line end, so the typed answer stays on the prompt's line.
inline constexpr char kUsername[] = "Username: ";
inline constexpr char kPasscode[] = "PASSCODE: ";
inline constexpr char kDomain[] = "DOMAIN: ";
// Line ends in these texts are CR alone, the same as the terminal code's kCarriageReturn.
inline constexpr char kInvalidUsername[] = "\rInvalid Username\r\r";
inline constexpr char kNewPinAccepted[] =
    "\r\rWait for the code on your token to change, then log in with the new PIN\r";
inline constexpr char kNewPinRejected[] = "\r\rPIN rejected. Please try again.\r";
inline constexpr char kConfirmSystemPin[] =
    "\r\rARE YOU PREPARED TO HAVE THE SYSTEM GENERATE A PIN? (y or n) [n]: ";
inline constexpr char kReenterPin[] = "\r                 Please re-enter new PIN: ";
// The %s is filled in with a format call; kPinInvalid below takes two arguments the same way.
inline constexpr char kShowSystemPin[] =
    "\r\rPIN:          %s\r\r  10 second display or Hit <Return> to continue.";
inline constexpr char kPinMismatch[] = "\rPINs do not match. Please try again.\r";
inline constexpr char kPasscodeAccepted[] =
    "\rPASSCODE Accepted  (Click on the Done or Continue button)\r";
inline constexpr char kNextCode[] = "\rPlease Enter the Next Code from Your Token:";
inline constexpr char kAccessDenied[] = "\rAccess Denied\r\r";
// Carriage returns only, with no visible text.
inline constexpr char kSystemPinShown[] = "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r";
inline constexpr char kServerNotResponding[] = "Authentication server not responding";
inline constexpr char kPinInvalid[] = "\rPIN must be %s %s long. Plese try again.\r";
inline constexpr char kPasscodeNotRequired[] =
    "\rPASSCODE Not Required  (Click on the Done or Continue button)\r";

// New-PIN prompts, by selectable mode.
inline constexpr char kNewPinEnter[] = "\r        Enter your new PIN, containing %s %s,\r                or";
// The new-PIN fragments are written to run on into one another. kNewPinGenerate stops after "and "
// and is finished by kNewPinDisplay. kNewPinEnter and kNewPinDisplay both end in "or", leaving
// kNewPinCancel to complete the sentence.
inline constexpr char kNewPinGenerate[] = "\r        Press <Return> to generate a new PIN and ";
inline constexpr char kNewPinDisplay[] = "display it on the screen,\r                or ";
inline constexpr char kNewPinCancel[] = "\r        <Ctrl d> to cancel the New PIN procedure: ";

inline constexpr char kBlank[] = "<blank>";

}  // namespace dialgate::text
