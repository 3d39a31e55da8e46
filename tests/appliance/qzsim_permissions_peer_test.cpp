// Permissions as the operations apply them, for callers other than root,
// against the simulated appliance and nfs-ganesha alike: search and write
// permission on directories, read and write permission on files (the owner
// may always read and write its own file), owner-only mode and time
// changes, only root giving a file away, groups counted with the AUTH_UNIX
// supplementary gids, and sticky directories.
#include "appliance/qzsim_conformance.h"

using namespace qzsim_conformance;

namespace {

// OTHER serves both as a uid and as that user's own gid. GROUP and NOT_MINE are gids that it holds
// only in the rows that pass them to as_user.
constexpr std::uint32_t OTHER = 4321, GROUP = 777, NOT_MINE = 999;

// Root builds the tree, a table of operations runs against it under changing credentials, and root
// then checks that the refused ones left no trace. The rows form one sequence: credentials set by
// as_user in one row stay in force until a later row sets others, and changes made by earlier rows
// remain. Moving or removing a row can therefore change what the following ones test.
TEST_P(ConformancePeerTest, PermissionsOfOtherUsersOwnersAndGroups)
{
    // Made by root: a 0755 directory with files of modes 0644, 0600 and
    // 0711, a 0700 directory, a 0777 one, a sticky 1777 one, a 0660 file of
    // group GROUP; owned by OTHER: a 0400 file and a 0755 directory.
    fh rd, f644, f600, f711, d700, open, sticky, gf, mine, mydir;
    ASSERT_EQ(s.mkdir(w, "rd", &rd), OK);
    ASSERT_EQ(s.mkdir(w, "open", &open), OK);
    ASSERT_EQ(s.set_mode(open, 0777), OK);
    ASSERT_EQ(s.create(rd, "f644", 1, &f644), OK);
    ASSERT_EQ(s.write(f644, 0, "data", 2), OK);
    ASSERT_EQ(s.create(rd, "f600", 1, &f600), OK);
    ASSERT_EQ(s.set_mode(f600, 0600), OK);
    ASSERT_EQ(s.create(w, "f711", 1, &f711), OK);
    ASSERT_EQ(s.write(f711, 0, "data", 2), OK);
    ASSERT_EQ(s.set_mode(f711, 0711), OK);
    ASSERT_EQ(s.mkdir(w, "d700", &d700), OK);
    ASSERT_EQ(s.set_mode(d700, 0700), OK);
    ASSERT_EQ(s.create(d700, "in", 1), OK);
    ASSERT_EQ(s.mkdir(w, "sticky", &sticky), OK);
    // Everyone has write permission here, so a refused remove or rename can come only from the
    // sticky bit.
    ASSERT_EQ(s.set_mode(sticky, 01777), OK);
    ASSERT_EQ(s.create(sticky, "roots", 1), OK);
    ASSERT_EQ(s.create(w, "gf", 1, &gf), OK);
    ASSERT_EQ(setattr(s, gf, owner_attr(0, GROUP)), OK);
    ASSERT_EQ(s.set_mode(gf, 0660), OK);
    ASSERT_EQ(s.create(w, "mine", 1, &mine), OK);
    // Must happen while the calls still run as root, since only root may give a file away.
    ASSERT_EQ(setattr(s, mine, owner_attr(OTHER, OTHER)), OK);
    // No write bit for anyone, so the owner's later write can succeed only through the rule that
    // owners may write their own files.
    ASSERT_EQ(s.set_mode(mine, 0400), OK);
    ASSERT_EQ(s.mkdir(w, "mydir", &mydir), OK);
    ASSERT_EQ(setattr(s, mydir, owner_attr(OTHER, OTHER)), OK);
    // Root's file in a directory owned by OTHER: removing it depends on the directory's
    // permissions, not on who owns the file.
    ASSERT_EQ(s.create(mydir, "roots", 1), OK);

    std::string data;
    bool eof = false;
    std::uint32_t granted = 0;
    // Only the status matters to the rows; the bytes read are not compared.
    auto read = [&](const fh &f) { return s.read(f, 0, 4, &data, &eof); };
    // In the expected values, ACCES stands for a missing permission bit and PERM for a missing
    // ownership or privilege. Setting the mtime shows both: the server's time needs just write
    // permission and gives ACCES, a time chosen by the client needs the owner and gives PERM.
    struct row {
        const char *what;
        std::function<int()> op;
        int want;
    } rows[] = {
        {"create in root's 0755 directory", [&] { as_user(s, OTHER, OTHER); return s.create(rd, "x", 1); }, ACCES},
        {"mkdir there", [&] { return s.mkdir(rd, "x"); }, ACCES},
        {"symlink there", [&] { return s.symlink(rd, "x", "t"); }, ACCES},
        {"remove there", [&] { return s.remove(rd, "f644"); }, ACCES},
        {"rename there", [&] { return s.rename(rd, "f644", rd, "z"); }, ACCES},
        {"rename from there into a 0777 directory", [&] { return s.rename(rd, "f644", open, "z"); }, ACCES},
        {"link into there", [&] { return s.link(f711, rd, "l"); }, ACCES},
        {"link to another's 0644 file in a 0777 directory", [&] { return s.link(f644, open, "l"); }, OK},
        {"write another's 0644 file", [&] { return s.write(f644, 0, "x", 2); }, ACCES},
        {"read another's 0644 file", [&] { return read(f644); }, OK},
        {"read another's 0600 file", [&] { return read(f600); }, ACCES},
        {"read another's 0711 file (execute only)", [&] { return read(f711); }, OK},
        {"commit another's 0644 file", [&] { std::uint64_t v; return s.commit(f644, &v); }, OK},
        {"chmod another's file", [&] { return setattr(s, f644, mode_attr(0666)); }, PERM},
        {"chown another's file to oneself", [&] { return setattr(s, f644, uid_attr(OTHER)); }, PERM},
        {"size of another's 0644 file", [&] { return setattr(s, f644, size_attr(1)); }, ACCES},
        {"server's mtime on another's 0644 file", [&] { return setattr(s, f644, mtime_attr(1)); }, ACCES},
        {"client's mtime on another's 0644 file", [&] { return setattr(s, f644, mtime_attr(2)); }, PERM},
        {"lookup in root's 0700 directory", [&] { return s.lookup(d700, "in"); }, ACCES},
        {"lookup of \".\" there", [&] { return s.lookup(d700, "."); }, ACCES},
        {"readdir there", [&] {
             // Cookie 0 with a zero verifier starts a listing from the beginning, so the refusal
             // can't be blamed on a stale cookie.
             char zero[8] = {}, verf[8];
             std::vector<dir_entry> e;
             return s.readdir(d700, 0, zero, 4096, &e, &eof, verf);
         }, ACCES},
        {"getattr there", [&] { return s.getattr(d700, nullptr); }, OK},
        {"remove root's file in a sticky directory", [&] { return s.remove(sticky, "roots"); }, PERM},
        {"rename root's file in a sticky directory", [&] { return s.rename(sticky, "roots", sticky, "z"); }, PERM},
        {"create in a sticky directory", [&] { return s.create(sticky, "others", 1); }, OK},
        {"create giving the file to root", [&] {
             // Calls the stub directly because nfs_session::create has no way to pass initial
             // attributes. The directory is 0777, so the owner asked for, uid 0, is the only
             // ground for refusal.
             CREATE3args a{};
             fh_set(&a.where.dir, open.data(), open.size());
             a.where.name = const_cast<char *>("given");
             a.how.mode = static_cast<createmode3>(1);
             a.how.createhow3_u.obj_attributes = uid_attr(0);
             CREATE3res r{};
             enum clnt_stat st = nfsproc3_create_3(&a, &r, s.nfs());
             // Same encoding as the session's methods: an RPC failure becomes a number at or below
             // -1000 and can't pass for an NFS status.
             int v = st == RPC_SUCCESS ? r.status : -1000 - st;
             // Releases what the decoder allocated in the result; after a failed call there is no
             // reply to free.
             if (st == RPC_SUCCESS)
                 xdr_free(xp(xdr_CREATE3res), reinterpret_cast<char *>(&r));
             return v;
         }, PERM},
        {"owner: write its 0400 file", [&] { return s.write(mine, 0, "x", 2); }, OK},
        {"owner: size of its 0400 file", [&] { return setattr(s, mine, size_attr(0)); }, OK},
        {"owner: chmod", [&] { return setattr(s, mine, mode_attr(0600)); }, OK},
        {"owner: chown to another", [&] { return setattr(s, mine, uid_attr(1234)); }, PERM},
        {"owner: chown to itself", [&] { return setattr(s, mine, uid_attr(OTHER)); }, OK},
        {"owner: chgrp to a group it is not in", [&] { return setattr(s, mine, gid_attr(NOT_MINE)); }, PERM},
        {"owner: chgrp to its own group", [&] { return setattr(s, mine, gid_attr(OTHER)); }, OK},
        {"owner: remove root's file in its directory", [&] { return s.remove(mydir, "roots"); }, OK},
        {"owner, supplementary group: chgrp to it", [&] {
             // NOT_MINE is now among the caller's groups, so the chgrp refused a few rows earlier
             // succeeds. It is the last change to this file's group, which the final check relies
             // on.
             as_user(s, OTHER, OTHER, {NOT_MINE});
             return setattr(s, mine, gid_attr(NOT_MINE));
         }, OK},
        {"supplementary group: read a 0660 file of the group", [&] { as_user(s, OTHER, OTHER, {GROUP}); return read(gf); }, OK},
        {"supplementary group: write it", [&] { return s.write(gf, 0, "x", 2); }, OK},
        {"supplementary group: ACCESS grants read, modify, extend", [&] {
             int st = s.access(gf, 0x3f, &granted);
             // Asks for all six ACCESS bits and expects 0x0d, which is read 0x01 + modify 0x04 +
             // extend 0x08. Any other mask is returned as 1000 plus its value, so a grant of read
             // alone shows up as 1001 in the failure message.
             return st != OK ? st : static_cast<int>(granted) == 0x0d ? OK : 1000 + static_cast<int>(granted);
         }, OK},
        {"primary group: read it", [&] { as_user(s, OTHER, GROUP); return read(gf); }, OK},
        {"no group: read it", [&] { as_user(s, OTHER, OTHER); return read(gf); }, ACCES},
        {"no group: ACCESS grants nothing", [&] {
             int st = s.access(gf, 0x3f, &granted);
             // Returns the mask itself when the call succeeds, so the expected 0 means both that
             // ACCESS was answered and that it granted nothing.
             return st != OK ? st : static_cast<int>(granted);
         }, 0},
    };
    // EXPECT keeps going after a wrong row, so one run reports every mismatch.
    for (auto &r : rows)
        EXPECT_EQ(r.op(), r.want) << r.what;
    // The last row left an unprivileged user in force; the checks below run as root again.
    as_user(s, 0, 0);
    // What was refused changed nothing.
    EXPECT_EQ(s.lookup(rd, "f644"), OK);
    EXPECT_EQ(s.lookup(sticky, "roots"), OK);
    // The create refused for its owner must not leave a file behind.
    EXPECT_EQ(s.lookup(open, "given"), NOENT);
    fattr3 a{};
    ASSERT_EQ(s.getattr(f644, &a), OK);
    // The mask keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(a.mode & 07777, 0644u);
    EXPECT_EQ(a.uid, 0u);
    // Still the length of "data"; the refused size change would have made it 1.
    EXPECT_EQ(a.size, 4u);
    ASSERT_EQ(s.getattr(mine, &a), OK);
    EXPECT_EQ(a.uid, OTHER);
    // The chgrp through the supplementary group held, and the refused chown to 1234 did not take
    // the file from OTHER.
    EXPECT_EQ(a.gid, NOT_MINE);
}

// Runs the whole test once for each server, with the server's name as the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(BothServers, ConformancePeerTest, ::testing::Values("qzsim", "ganesha"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
