// NARV Lens saved looks: the look text (header, every field, bad lines,
// values that are not finite or outside a control's range), the look folder,
// the slot files with their private temporary file and cache, and applying a
// look.
#include "oq_mylook.h"
#include "oq_look_dir.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

typedef OqLookDir LookDir;  // every test keeps its slot files in a folder of its own

const char kHead[] = "NARV Lens 4 My Look v1\n";

MyLook sample()
{
    MyLook l;
    memset(&l, 0, sizeof l);
    l.valid = 1;
    l.character = 13;
    l.blendChar = 4;
    l.squeeze = 2;
    l.streakColor = 3;
    l.blades = 5;
    l.blendMix = 0.25;
    double *m[] = {&l.swirl, &l.softness, &l.coma,  &l.bokeh,        &l.fringe,      &l.vignette,
                   &l.mist,  &l.flare,    &l.streak, &l.streakLength, &l.streakThick, &l.catEye};
    for (int k = 0; k < 12; k++)
        *m[k] = 0.5 + 0.25 * k;
    l.warmth = -0.7;
    l.frontBack = 0.3;
    l.bladeRound = -0.2;
    l.axialCA = 1.5;
    l.distortion = 0.125;
    l.fieldCurve = -0.4;
    l.ghostColor = 5;
    l.spikes = 2.5;
    l.bokehRings = 0.75;
    l.distProfile = 11;
    return l;
}

TEST(OqMyLook, TextHasTheHeaderAndEveryFieldInOrder)
{
    LookDir d;
    MyLook l = sample();
    char buf[OQ_MYLOOK_TEXT];
    ASSERT_EQ(oq_mylook_to_text(&l, buf, sizeof buf), 0);
    EXPECT_STREQ(buf,
                 "NARV Lens 4 My Look v1\ncharacterName=Lomo Anamorphic\ncharacter=13\n"
                 "blendChar=4\nsqueeze=2\nstreakColor=3\nblades=5\nghostColor=5\n"
                 "distProfile=11\nblendMix=0.25\nswirl=0.5\nsoftness=0.75\ncoma=1\n"
                 "bokeh=1.25\nfringe=1.5\nvignette=1.75\nmist=2\nflare=2.25\nstreak=2.5\n"
                 "streakLength=2.75\nstreakThick=3\ncatEye=3.25\nwarmth=-0.7\nfrontBack=0.3\n"
                 "bladeRound=-0.2\naxialCA=1.5\ndistortion=0.125\nfieldCurve=-0.4\n"
                 "spikes=2.5\nbokehRings=0.75\n");
    MyLook r;
    ASSERT_EQ(oq_mylook_from_text(buf, &r), 0);
    EXPECT_EQ(memcmp(&r, &l, sizeof l), 0);
    // A text that does not fit whole is refused.
    const size_t len = strlen(buf);
    EXPECT_EQ(oq_mylook_to_text(&l, buf, len), -1);
    EXPECT_EQ(oq_mylook_to_text(&l, buf, len + 1), 0);
    l.character = 15;
    ASSERT_EQ(oq_mylook_to_text(&l, buf, sizeof buf), 0);
    EXPECT_TRUE(strstr(buf, "characterName=?\n"));
}

TEST(OqMyLook, ReadingTextsOfEveryKind)
{
    LookDir d;
    const std::string h = kHead;
    const std::string longLine = "swirl=2" + std::string(193, '0');  // 200 characters
    struct Case {
        std::string text;
        int ok;
        int character, blendChar, ghostColor, distProfile;
        double swirl, warmth;
    } cases[] = {
        {h, 0, 0, 0, 0, 0, 1, 0},
        {"NARV Lens 4 My Look v2\ncharacter=3\n", 0, 3, 0, 0, 0, 1, 0},
        {"NARV Lens 4 My Lock v1\ncharacter=3\n", -1, 0, 0, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0, 0, 0},
        {h + "character=15\n", -1, 0, 0, 0, 0, 0, 0},
        {h + "character=-1\n", -1, 0, 0, 0, 0, 0, 0},
        {h + "character=2\nblendChar=20\nghostColor=-1\ndistProfile=16\n", 0, 2, 0, 0, 0, 1, 0},
        {h + "blendChar=14\nghostColor=5\ndistProfile=15\n", 0, 0, 14, 5, 15, 1, 0},
        // Lines without "=", unknown keys, the name line, a repeated key, no last line end.
        {h + "no equals here\ncolour=3\ncharacterName=Cooke S4\ncharacter=1\ncharacter=7\n"
             "swirl=0.5\nwarmth=0.25",
         0, 7, 0, 0, 0, 0.5, 0.25},
        // Cut to 159 characters before the key is read: "swirl=2" and 152 zeros.
        {h + longLine + "\n", 0, 0, 0, 0, 0, 2e152, 0},
        // Not finite: refused.
        {h + "swirl=nan\n", -1, 0, 0, 0, 0, 0, 0},
        {h + "warmth=inf\n", -1, 0, 0, 0, 0, 0, 0},
        {h + "coma=-INF\n", -1, 0, 0, 0, 0, 0, 0},
        {h + "blendMix=1e999\n", -1, 0, 0, 0, 0, 0, 0},
        // Outside the controls' ranges: taken as written (a look's amounts are
        // look x node products, a raised control saves more than its range).
        {h + "swirl=-3\nwarmth=9\n", 0, 0, 0, 0, 0, -3, 9},
        {h + "swirl=1e30\nwarmth=-9\n", 0, 0, 0, 0, 0, 1e30, -9},
        {h + "swirl=12\nwarmth=2.25\n", 0, 0, 0, 0, 0, 12, 2.25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        MyLook l;
        ASSERT_EQ(oq_mylook_from_text(c.text.c_str(), &l), c.ok);
        if (c.ok != 0) {
            EXPECT_EQ(l.valid, 0);
            continue;
        }
        EXPECT_EQ(l.valid, 1);
        EXPECT_EQ(l.character, c.character);
        EXPECT_EQ(l.blendChar, c.blendChar);
        EXPECT_EQ(l.ghostColor, c.ghostColor);
        EXPECT_EQ(l.distProfile, c.distProfile);
        EXPECT_EQ(l.swirl, c.swirl);
        EXPECT_EQ(l.warmth, c.warmth);
        EXPECT_EQ(l.catEye, 1.0);
        EXPECT_EQ(l.spikes, 0.0);
    }
    MyLook l;
    EXPECT_EQ(oq_mylook_from_text(nullptr, &l), -1);
    // Every amount comes back as written, whatever its control's range.
    ASSERT_EQ(oq_mylook_from_text((h + "streakLength=0\nstreakThick=7\naxialCA=-1\n"
                                       "blendMix=1.5\nspikes=9\nbokehRings=2\n")
                                      .c_str(),
                                  &l),
              0);
    EXPECT_EQ(l.streakLength, 0.0);
    EXPECT_EQ(l.streakThick, 7.0);
    EXPECT_EQ(l.axialCA, -1.0);
    EXPECT_EQ(l.blendMix, 1.5);
    EXPECT_EQ(l.spikes, 9.0);
    EXPECT_EQ(l.bokehRings, 2.0);
    // A look from raised controls round-trips through its text.
    MyLook big = sample();
    big.swirl = 12;
    big.streakThick = 18;
    big.warmth = 2.25;
    big.spikes = 4.5;
    char buf[OQ_MYLOOK_TEXT];
    ASSERT_EQ(oq_mylook_to_text(&big, buf, sizeof buf), 0);
    ASSERT_EQ(oq_mylook_from_text(buf, &l), 0);
    EXPECT_EQ(memcmp(&l, &big, sizeof l), 0);
}

TEST(OqMyLook, LookFolder)
{
    LookDir d;
    char buf[1024];
    ASSERT_EQ(oq_mylook_path(buf, sizeof buf), 0);
    EXPECT_EQ(d.dir, buf);
    EXPECT_EQ(oq_mylook_path(buf, d.dir.size()), -1);
    // A folder name too long for the slot paths: nothing is saved or loaded.
    const std::string longDir = "/tmp/" + std::string(1100, 'x');
    setenv("NARV_LENS_MYLOOK_DIR", longDir.c_str(), 1);
    MyLook l;
    l.valid = 7;
    EXPECT_EQ(oq_mylook_load_slot(0, &l), -1);
    EXPECT_EQ(l.valid, 7);
    EXPECT_EQ(oq_mylook_save_slot(0, "NARV Lens 4 My Look v1\n"), -1);
    setenv("NARV_LENS_MYLOOK_DIR", (d.dir + "/" + std::string(1020 - d.dir.size(), 'y')).c_str(), 1);
    EXPECT_EQ(oq_mylook_path(buf, sizeof buf), 0);
    EXPECT_EQ(oq_mylook_load_slot(1, &l), -1);  // the folder fits, the file path does not
    EXPECT_EQ(oq_mylook_save_slot(1, "NARV Lens 4 My Look v1\n"), -1);
    setenv("NARV_LENS_MYLOOK_DIR", d.dir.c_str(), 1);
    const char *home = getenv("HOME");
    std::string keep = home ? home : "";
    unsetenv("NARV_LENS_MYLOOK_DIR");
    setenv("HOME", "/home/someone", 1);
    ASSERT_EQ(oq_mylook_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/home/someone/Library/Application Support/NARV Lens");
    if (home)
        setenv("HOME", keep.c_str(), 1);
    else
        unsetenv("HOME");
    setenv("NARV_LENS_MYLOOK_DIR", d.dir.c_str(), 1);
}

TEST(OqMyLook, SlotFilesSaveAndLoadThroughTheCache)
{
    LookDir d;
    MyLook l = sample();
    char text[OQ_MYLOOK_TEXT];
    ASSERT_EQ(oq_mylook_to_text(&l, text, sizeof text), 0);
    EXPECT_EQ(oq_mylook_save_slot(5, text), -1);
    MyLook r;
    EXPECT_EQ(oq_mylook_load_slot(2, &r), -1);  // no file yet
    ASSERT_EQ(oq_mylook_save_slot(2, text), 0);
    struct stat st;
    ASSERT_EQ(stat((d.dir + "/Look2.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // private to the user
    ASSERT_EQ(oq_mylook_load_slot(2, &r), 0);
    EXPECT_EQ(memcmp(&r, &l, sizeof l), 0);
    EXPECT_EQ(oq_mylook_load_slot(5, &r), -1);
    // Only the slot file is left behind: no temporary files.
    int files = 0;
    if (DIR *dd = opendir(d.dir.c_str())) {
        while (dirent *e = readdir(dd))
            files += e->d_name[0] != '.';
        closedir(dd);
    }
    EXPECT_EQ(files, 1);

    // An outside rewrite with a new modification time is seen; one that keeps
    // the time is not, until this process saves the slot.
    ASSERT_TRUE(d.write("Look2.txt", "NARV Lens 4 My Look v1\ncharacter=6\n"));
    struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d.dir + "/Look2.txt").c_str(), ts, 0), 0);
    ASSERT_EQ(oq_mylook_load_slot(2, &r), 0);
    EXPECT_EQ(r.character, 6);
    ASSERT_TRUE(d.write("Look2.txt", "NARV Lens 4 My Look v1\ncharacter=9\n"));
    ASSERT_EQ(utimensat(AT_FDCWD, (d.dir + "/Look2.txt").c_str(), ts, 0), 0);
    ASSERT_EQ(oq_mylook_load_slot(2, &r), 0);
    EXPECT_EQ(r.character, 6);
    ASSERT_EQ(oq_mylook_save_slot(2, "NARV Lens 4 My Look v1\ncharacter=10\n"), 0);
    ASSERT_EQ(oq_mylook_load_slot(2, &r), 0);
    EXPECT_EQ(r.character, 10);
    // An invalid file loads nothing.
    ASSERT_TRUE(d.write("Look2.txt", "NARV Lens 4 My Look v1\ncharacter=15\n"));
    EXPECT_EQ(oq_mylook_load_slot(2, &r), -1);
}

// A slot file that is no regular file (a FIFO nobody writes, a folder) loads
// nothing and at once: a blocked read would hold every render that touches a
// slot.  The load runs on a thread of its own so that a hang fails the test.
TEST(OqMyLook, SlotThatIsNoRegularFileFailsAtOnce)
{
    LookDir d;
    const std::string fifo = d.dir + "/MyLook.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((d.dir + "/Look1.txt").c_str(), 0700), 0);
    for (unsigned slot : {0u, 1u, 0u}) {
        SCOPED_TRACE(slot);
        std::promise<int> done;
        std::future<int> res = done.get_future();
        std::thread t([&done, slot] {
            MyLook l;
            done.set_value(oq_mylook_load_slot(slot, &l));
        });
        const bool quick = res.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        if (!quick) {
            // Free the blocked reader: a writer that opens and closes gives it an end of file.
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
        t.join();
        EXPECT_TRUE(quick) << "the load waited on the slot file";
        EXPECT_EQ(res.get(), -1);
    }
    // Saving onto a slot whose name is taken by a folder fails, and the
    // private temporary file goes again.
    EXPECT_EQ(oq_mylook_save_slot(1, "NARV Lens 4 My Look v1\ncharacter=2\n"), -1);
    int files = 0;
    if (DIR *dd = opendir(d.dir.c_str())) {
        while (dirent *e = readdir(dd))
            files += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(dd);
    }
    EXPECT_EQ(files, 2);  // the FIFO and the folder
    // The other slots still load from their files.
    ASSERT_TRUE(d.write("Look2.txt", "NARV Lens 4 My Look v1\ncharacter=4\n"));
    MyLook l;
    ASSERT_EQ(oq_mylook_load_slot(2, &l), 0);
    EXPECT_EQ(l.character, 4);
    unlink(fifo.c_str());
    rmdir((d.dir + "/Look1.txt").c_str());
}

TEST(OqMyLook, SavesOnlyIntoAFolderOfTheUser)
{
    LookDir d;
    // Missing parents are made.
    std::string deep = d.dir + "/a/b";
    setenv("NARV_LENS_MYLOOK_DIR", deep.c_str(), 1);
    EXPECT_EQ(oq_mylook_save_slot(0, kHead), 0);
    MyLook r;
    EXPECT_EQ(oq_mylook_load_slot(0, &r), 0);
    unlink((deep + "/MyLook.txt").c_str());
    rmdir(deep.c_str());
    rmdir((d.dir + "/a").c_str());
    // A file where the folder should be.
    ASSERT_TRUE(d.write("plain", "x"));
    setenv("NARV_LENS_MYLOOK_DIR", (d.dir + "/plain").c_str(), 1);
    EXPECT_EQ(oq_mylook_save_slot(0, kHead), -1);
    // A folder of another user (the root folder, unless the tests run as root).
    if (geteuid() != 0) {
        setenv("NARV_LENS_MYLOOK_DIR", "/", 1);
        EXPECT_EQ(oq_mylook_save_slot(0, kHead), -1);
    }
    setenv("NARV_LENS_MYLOOK_DIR", d.dir.c_str(), 1);
}

TEST(OqMyLook, ApplyWorksOnTopOfTheNode)
{
    LookDir d;
    LensSettings s;
    oq_default_params(&s);
    s.character = 2;
    s.swirl = 1.7;
    s.warmth = 0.3;
    s.blendMix = 0.4;
    s.blendChar = 1;
    s.squeeze = 0;
    s.blades = 3;
    MyLook l;
    oq_mylook_from_params(&s, &l);
    EXPECT_EQ(l.valid, 1);
    EXPECT_EQ(l.flare, s.ghosts);
    EXPECT_EQ(l.distProfile, s.distortionProfile);

    // The node at neutral renders the look exactly.
    LensSettings n;
    oq_default_params(&n);
    n.character = 17;
    n.swirl = n.softness = n.coma = n.bokeh = n.fringe = n.vignette = n.mist = n.ghosts =
        n.streak = n.streakLength = n.streakThick = n.catEye = 1;
    n.warmth = n.frontBack = n.bladeRound = n.axialCA = n.distortion = n.fieldCurve = n.blendMix =
        n.spikes = n.bokehRings = 0;
    n.squeeze = n.streakColor = n.blades = n.ghostColor = n.distortionProfile = 0;
    LensSettings a = n;
    oq_mylook_apply(&l, &a);
    EXPECT_EQ(a.character, 2);
    EXPECT_EQ(a.swirl, 1.7);
    EXPECT_EQ(a.warmth, 0.3);
    EXPECT_EQ(a.blendMix, 0.4);
    EXPECT_EQ(a.blendChar, 1);
    EXPECT_EQ(a.blades, 3);
    // The node's own blend and choices win; amounts work on top.
    LensSettings b = n;
    b.blendMix = 0.3;
    b.blendChar = 9;
    b.blades = 2;
    b.swirl = 2;
    b.warmth = -0.1;
    oq_mylook_apply(&l, &b);
    EXPECT_EQ(b.blendMix, 0.3);
    EXPECT_EQ(b.blendChar, 9);
    EXPECT_EQ(b.blades, 2);
    EXPECT_DOUBLE_EQ(b.swirl, 3.4);
    EXPECT_DOUBLE_EQ(b.warmth, 0.2);
}

}  // namespace
