// The HA messages are the system's own texts: every one the recovery, the
// sync points and the includes can write must be in the shared library as
// written (a text split over source lines or mistyped is caught).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// The texts are compared byte for byte, so wording, blanks, conversions and the trailing newline
// of one entry must stay as they are, odd grammar included. The entries are in byte order,
// capitals before small letters. "Failover: Recover file %s " with its last blank is also the
// start of the longer text after it, so finding the longer one satisfies both.
const char *const kHaTexts[] = {
    "%s: qz_malloc() for QZR entry failed",
    "Begin Stravo HA Recovery of synthetic writes for %s starting at ha_seq %u",
    "Begin Stravo HA recovery of %u synthetic writes and %u HA bufs for %s",
    "Begin Stravo write buffer recovery of HA bufs for file %s starting at ha_seq %u",
    "Closing CTX",
    "Closing temporary source file %s",
    "Could not get the failover time from the QZR !!! err = %d (%s)",
    "ERROR: No connection found to use in get failover time RPC",
    "ERROR: Null parameter passed.",
    "ERROR: Recovery requested for a file slot that is not open",
    "ERROR: Recovery requested for file %s and HA is not enabled",
    "ERROR: Recovery requested for file %s and recovery state = %d",
    "ERROR: Return Code from qzcl_HA_ftruncate = %d (%s) for file %s",
    "ERROR: couldn't find a synthetic write or HA buf with ha_seq number %u",
    "ERROR: qzcl_HA_sync_file() failed, rc = %d",
    "ERROR: qzcl_fstat() for file %s failed, error = %d",
    "Failover recovery time is %llu",
    "Failover reported: Found %d files to recover",
    "Failover: Recover file %s ",
    "Failover: Recover file %s from another failover",
    "Failover: Recovery not pending for file %s - recovery will still be attempted",
    "Fatal HA Recovery Error: cannot find or create QZR entry for %s",
    "File %s qzcl_qzcp_pwrite() of %d buffers succeeded, len = %ld offset = %lld",
    "File %s was closed after being scheduled for recovery",
    "Finished HA Recovery for QZR %s",
    "HA Recovery failed for file %s rc = %d.",
    "HA Recovery failed for file %s.",
    "HA Recovery succeeded for %d of %d files",
    "QZR %s was not in HA Recovery list. Add it.",
    "Re-opening include source file %s",
    "Recovering files connected to QZR %s",
    "Recovery of file %s is already in progress",
    "Recovery requested for file %s which was written to after HA Failover",
    "Reopen file %s",
    "Skipping final fsync for FSS file %s; have %d ha_bufs pending",
    "Stravo HA Recovery initiated for file %s",
    "Stravo HA Recovery of writes Complete",
    "Stravo HA Recovery successful for file %s",
    "Stravo HA Recovery successfully recovered %d synthetic writes",
    "There is nothing to recover for %s.",
    "Thread owning the write lock reported failover %s. Recover it.",
    "Transferring %d synthetic writes back to the ha_synth_parms list for FSS file\n",
    "Truncate file %s at %lu",
    "TryLock failed for %s so skip it",
    "WARNING: HA Recovery found an include source file opened for write. File %s will not be recovered.",
    "call qzcl_include() with %d extents",
    "no qzcp or inc context found for file %s, must be an KSV file; the QZR will not track recovery of this file",
    "qzcl_include() successful for offset = %lld length = %ld",
    "qzcl_nfs_qzp_ha_info() failed %d (%s) for QZR %s",
    "qzcl_qzcp_open() failed %d",
    "stopping at ha_seq %u (offset %lld), sent %u bufs (%u remain on the list)",
    "stopping at ha_seq %u, sent %u parms (%u remain on the list)",
    "truncating file %s to %llu bytes and resetting ctx.",
};

// The library is read as plain bytes and is neither loaded nor run. A hit shows that the text is
// stored in it, not that some path writes it.
TEST(HaTexts, EveryMessageIsInTheLibraryAsWritten)
{
    // QZ_STRAVO_LIB must be defined by the build as a string with the library's path. Binary mode
    // keeps the bytes as they are on disk.
    std::ifstream in(QZ_STRAVO_LIB, std::ios::binary);
    // Stops here if the library cannot be opened; going on would search an empty image and report
    // every text as missing.
    ASSERT_TRUE(in.good());
    // The stream buffer iterators copy each byte without skipping blanks, and the string keeps
    // zero bytes, so the search runs past them. The extra parentheses keep this from being read as
    // a function declaration.
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing text does not end the loop, so one run lists all of them. The search uses the
    // characters before the terminating zero, which is why a text inside a longer one also
    // matches.
    for (const char *t : kHaTexts) {
        // Each text as a whole C string of its own or inside a longer one.
        EXPECT_NE(image.find(t), std::string::npos) << t;
    }
}

}  // namespace
