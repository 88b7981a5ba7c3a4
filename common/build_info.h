// The build's version stamp and the source revision it was built from (git describe, with
// "-dirty" for uncommitted changes; "unknown" outside a checkout). Generated at build time into
// the library kst_build_info, which only the programs link, so a new revision relinks them alone.
#pragma once

const char* build_Version();
const char* build_Revision();
