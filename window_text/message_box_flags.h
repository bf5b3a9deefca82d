// The flags and results of the windows' message boxes: the high byte of the
// flags picks the icon, the low byte the buttons. Both windows and the
// end-to-end tests' trace speak these numbers.
#pragma once

const unsigned kMbIconError = 0x01000000u;
const unsigned kMbIconQuestion = 0x02000000u;
const unsigned kMbIconMask = 0xFF000000u;
const unsigned kMbOk = 0x01u;
const unsigned kMbYesNo = 0x02u;
const unsigned kMbButtonsMask = 0xFFu;
// The wizard's three kinds of box.
const unsigned kMbErrorOk = kMbIconError | kMbOk;
const unsigned kMbQuestionYesNo = kMbIconQuestion | kMbYesNo;
const unsigned kMbPlainOk = kMbOk;

// Results.
const int kMbResultClosed = 0;
const int kMbResultYes = 1;
const int kMbResultNo = 2;
const int kMbResultOk = 3;
