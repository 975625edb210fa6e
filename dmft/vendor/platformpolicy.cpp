// Platform and OEM policy of the vendor transform: the HLK probes, the BIOS read, the TSP
// mode, the subscriber class and the privacy values.
#include "vendor/QvDMFTIL.h"

void CQvDMFTIL::CheckHLKRunning() {}
void CQvDMFTIL::CheckARMHLKRunning() {}
void CQvDMFTIL::EvaluatePlatformPolicy(WCHAR*, WCHAR*) {}
void CQvDMFTIL::LookupSubscriberClass(WORD, WORD) {}
void CQvDMFTIL::SetLenovoTSPMode() {}
