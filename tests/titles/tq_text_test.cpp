// Title text: markup parsing, letter case, UTF-8, words; layout wrapping,
// balance and the line cap; the credits grammar; SubRip cues; styles.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>

#include "tq_core.h"
#include "tq_test_util.h"

namespace {

// Flattens a parsed run to its code points, so that a whole parse is compared with one vector and
// a failure prints both sequences.
std::vector<int> cps(const GlyphRun &r)
{
    std::vector<int> v;
    for (int i = 0; i < r.count; ++i)
        v.push_back(r.ch[i].cp);
    return v;
}

// Gives a braced list a type. The parentheses of the call also keep the commas of the list from
// splitting the arguments of a gtest macro.
std::vector<int> u(std::initializer_list<int> l) { return std::vector<int>(l); }

TEST(TqParse, MarkupTable)
{
    // One row is one call of text_parse: markup and caps are its two flags, want holds the code
    // points expected back and align the run's alignment, 0 when no tag set it. A want of 10 is a
    // line feed.
    struct Case {
        const char *text;
        int markup, caps;
        std::vector<int> want;
        int align;
    } cases[] = {
        {"{\\an8}Hi", 1, 0, u({'H', 'i'}), 8},
        {"{\\an8}Hi", 0, 0, u({'{', '\\', 'a', 'n', '8', '}', 'H', 'i'}), 0},
        {"{\\pos(1,2)}x", 1, 0, u({'x'}), 0},
        {"{no close", 1, 0, u({'{', 'n', 'o', ' ', 'c', 'l', 'o', 's', 'e'}), 0},
        {"a < b", 1, 0, u({'a', ' ', '<', ' ', 'b'}), 0},
        {"<3 x>", 1, 0, u({'<', '3', ' ', 'x', '>'}), 0},
        {"<b>x</b>", 1, 0, u({'x'}), 0},
        {"a\\nb\\Nc", 0, 0, u({'a', 10, 'b', 10, 'c'}), 0},
        {"a\\xb", 0, 0, u({'a', '\\', 'x', 'b'}), 0},
        {"a\r\nb\tc", 0, 0, u({'a', 10, 'b', ' ', 'c'}), 0},
        // capitals beyond ASCII: Cyrillic, Latin-1 (not U+00DF, U+00F7,
        // U+00FF), Latin Extended-A pairs (not U+0131)
        {"\xD0\xB0\xD1\x8F\xD1\x91\xD2\x91", 0, 1, u({0x410, 0x42F, 0x401, 0x490}), 0},
        {"\xC3\xA9\xC3\x9F\xC3\xB7\xC3\xBF", 0, 1, u({0xC9, 0xDF, 0xF7, 0xFF}), 0},
        {"\xC4\x81\xC4\xB1\xC5\xBF", 0, 1, u({0x100, 0x131, 0x17F}), 0},
        // broken UTF-8: a stray continuation, a missing continuation (decoding
        // resumes at the offending byte), a cut-off sequence at the end
        {"\x80" "a", 0, 0, u({0xFFFD, 'a'}), 0},
        {"\xC3" "a", 0, 0, u({0xFFFD, 'a'}), 0},
        {"\xE2\x82", 0, 0, u({0xFFFD}), 0},
        {"\xF0\x9F\x98\x80", 0, 0, u({0x1F600}), 0},
    };
    // Each row gets a run of its own, which must be freed inside the loop. The text is streamed
    // into both checks, since the line number is the same for every row.
    for (const Case &c : cases) {
        GlyphRun r;
        text_parse(&r, c.text, c.markup, c.caps);
        EXPECT_EQ(cps(r), c.want) << c.text;
        EXPECT_EQ(r.align, c.align) << c.text;
        run_free(&r);
    }
    // Null text gives an empty run, even with both flags on, and that run still goes through
    // run_free.
    GlyphRun r;
    text_parse(&r, nullptr, 1, 1);
    EXPECT_EQ(r.count, 0);
    run_free(&r);
}

TEST(TqParse, ColoursItalicsAndWords)
{
    // The text mixes double-quoted, single-quoted and unquoted colour values, and nests one font
    // tag in another, so the closing tags have to restore the enclosing colour.
    GlyphRun r;
    text_parse(&r,
               "<font color=\"#FF8000\">a</font><font color='#f80'>b</font>"
               "<font color=Cyan>c<font color=nope>d</font></font><i>e</i> f",
               1, 0);
    // Must stop the test on a mismatch: the checks below index the run up to ch[6].
    ASSERT_EQ(cps(r), u({'a', 'b', 'c', 'd', 'e', ' ', 'f'}));
    EXPECT_TRUE(r.ch[0].has_colour);
    EXPECT_FLOAT_EQ(r.ch[0].r, 1.0f);
    // Six digits are read in pairs: 80 is 128, and 128/255 = 0.502. The short form's 8 gives 8/15
    // = 0.533, so the two scalings can't be mistaken for each other.
    EXPECT_FLOAT_EQ(r.ch[0].g, 128 / 255.0f);
    EXPECT_FLOAT_EQ(r.ch[0].b, 0.0f);
    EXPECT_FLOAT_EQ(r.ch[1].g, 8 / 15.0f);  // three digits scale by 1/15
    EXPECT_FLOAT_EQ(r.ch[2].r, 0.3f);       // named colour
    EXPECT_FLOAT_EQ(r.ch[3].r, 0.3f);       // unknown name repeats the enclosing one
    EXPECT_FALSE(r.ch[4].has_colour);
    EXPECT_TRUE(r.ch[4].italic);
    EXPECT_FALSE(r.ch[6].italic);
    // Tags don't separate words: a to e come from different tags but have no space between them,
    // so they are word 0, and f after the space is word 1.
    EXPECT_EQ(r.words, 2);
    EXPECT_EQ(r.ch[5].word, 0);  // a space carries the word before it
    EXPECT_EQ(r.ch[6].word, 1);
    run_free(&r);

    // nine nested colours: the ninth is not pushed, its closing tag still
    // pops, so the eighth close leaves the text uncoloured already
    std::string t;
    // Turn i writes the digit i + 1 into the blue pair: the first colour is #000010 and the eighth
    // #000080. The blue value of a character thus tells which level of nesting coloured it.
    for (int i = 0; i < 8; ++i)
        t += "<font color=#0000" + std::string(1, (char)('1' + i)) + "0>";
    t += "<font color=#ffffff>x</font>y";
    // Seven colours are left after the ninth tag's close, so these seven closes empty the stack
    // before z. The last close, before w, then meets an empty stack and must change nothing.
    for (int i = 0; i < 7; ++i)
        t += "</font>";
    t += "z</font>w";
    text_parse(&r, t.c_str(), 1, 0);
    ASSERT_EQ(cps(r), u({'x', 'y', 'z', 'w'}));
    EXPECT_FLOAT_EQ(r.ch[0].b, 0x80 / 255.0f);  // the eighth colour
    EXPECT_FLOAT_EQ(r.ch[1].b, 0x70 / 255.0f);  // after the ninth close: the seventh
    EXPECT_FALSE(r.ch[2].has_colour);
    EXPECT_FALSE(r.ch[3].has_colour);
    run_free(&r);
}

// Parses and lays out short texts with one set of parameters. A test changes fields of p between
// calls of lay, and they stay changed until it sets them back; run and L always belong to the
// latest call.
class TqLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An assertion, because the tests measure real glyphs: without the full set of fonts their
        // widths would mean nothing.
        ASSERT_EQ(tq_fonts_init(TQ_FONT_DIR), TQ_FONT_COUNT);
        p = LayoutParams{};
        p.font = tq_font_slot(4);
        p.size = 40;
        p.line_spacing = 1;
    }
    void lay(const char *text)
    {
        // The previous run and layout are freed first. On the first call these are the zeroed
        // members, so both free functions have to accept an empty object.
        run_free(&run);
        layout_free(&L);
        text_parse(&run, text, 0, 0);
        layout_text(&L, &run, &p);
    }
    std::string line(int i)
    {
        // The range is half open, from first up to but not including end. The cast to char keeps a
        // code point whole only in ASCII text, which is what the callers lay out.
        std::string s;
        for (int j = L.lines[i].first; j < L.lines[i].end; ++j)
            s += (char)run.ch[j].cp;
        return s;
    }
    void TearDown() override
    {
        run_free(&run);
        layout_free(&L);
    }
    LayoutParams p;
    GlyphRun run{};
    TextLayout L{};
};

TEST_F(TqLayout, WrapsAtSpacesOnly)
{
    lay("alpha beta gamma");
    ASSERT_EQ(L.nlines, 1);
    // The unwrapped width is measured first and the limit is taken as a share of it, so the test
    // needs no font metrics of its own. It is copied because the next lay frees the layout.
    float full = L.width;
    EXPECT_FLOAT_EQ(L.line_h, 1.22f * 40);
    p.max_width = full * 0.7f;
    lay("alpha beta gamma");
    ASSERT_EQ(L.nlines, 2);
    // The space at which the line broke belongs to neither line.
    EXPECT_EQ(line(0), "alpha beta");
    EXPECT_EQ(line(1), "gamma");
    EXPECT_LE(L.lines[0].width, p.max_width);
    // Positions are relative to the line: the first glyph of the second line is at 0 again.
    EXPECT_FLOAT_EQ(L.x[L.lines[1].first], 0.0f);
    p.max_width = 10;  // a single word longer than the width stays whole
    lay("unbreakable");
    EXPECT_EQ(L.nlines, 1);
    lay("a\\n\\nb");
    ASSERT_EQ(L.nlines, 3);
    // Two breaks in a row leave an empty line between them; it is counted and has no width.
    EXPECT_EQ(L.lines[1].width, 0.0f);
}

TEST_F(TqLayout, WordsPerLineAndBalance)
{
    p.words_per_line = 2;
    lay("one two three four five");
    // Five words by two make 2 + 2 + 1, so three lines without any width limit.
    ASSERT_EQ(L.nlines, 3);
    EXPECT_EQ(line(0), "one two");
    EXPECT_EQ(line(2), "five");
    // Three words, wrapped after the second by width; balanced: the break
    // that makes both lines most equal.
    p.words_per_line = 0;
    lay("tiny extraordinarily long");
    float w_all = L.width;
    // At 85 percent of the full width the three words no longer fit on one line, while the first
    // two still do.
    p.max_width = w_all * 0.85f;
    lay("tiny extraordinarily long");
    ASSERT_EQ(L.nlines, 2);
    EXPECT_EQ(line(1), "long");
    p.balance = 1;
    lay("tiny extraordinarily long");
    ASSERT_EQ(L.nlines, 2);
    EXPECT_EQ(line(0), "tiny extraordinarily");
    // With the long word in front, the most equal break comes after the first word, so balancing
    // has to move the other two down together.
    lay("extraordinarily tiny long");
    ASSERT_EQ(L.nlines, 2);
    EXPECT_EQ(line(0), "extraordinarily");
    EXPECT_EQ(line(1), "tiny long");
}

TEST_F(TqLayout, LineCapAndKerning)
{
    std::string t;
    for (int i = 0; i < 300; ++i)
        t += "x\\n";
    lay(t.c_str());
    EXPECT_EQ(L.nlines, TQ_MAX_LINES);
    EXPECT_EQ(L.lines[255].first, 510);
    // kerning pulls A and V together; a stretch widens everything
    lay("AV");
    // The advance of the same letter A is compared, before V and before A, so only the pair can
    // make the difference.
    float kerned = L.adv[0];
    lay("AA");
    EXPECT_LT(kerned, L.adv[0]);
    float plain = L.width;
    p.stretch = 2;
    lay("AA");
    EXPECT_NEAR(L.width, 2 * plain, 0.01f);
    // letter spacing: each advance gains it, the width drops the last one
    p.stretch = 1;
    p.spacing = 0.1f;
    lay("AA");
    // Spacing is a share of the size: 0.1 * 40 = 4 units. Two letters have one gap that counts,
    // hence plain + 4 and not plain + 8.
    EXPECT_NEAR(L.width, plain + 4.0f, 0.01f);
    // a character no font has keeps a drawable missing-glyph shape
    lay("\xF4\x8F\xBF\xBD");
    // The four bytes are U+10FFFD, a private-use code point. It ends as glyph 0 of the chosen font
    // itself, not of another font.
    EXPECT_EQ(L.glyph[0], 0);
    EXPECT_EQ(L.font[0], p.font);
}

TEST(TqCredits, SeparatorsHeadingsAndBlanks)
{
    char text[] = "Director \xE2\x80\x94 Jane Doe\n"
                  "Camera - Operator: Bob\n"
                  "a|b\n"
                  "Sound | Kim\n"
                  "## Cast \n"
                  "#\n"
                  "  Only Name  \t\n"
                  "Two\\nLines\n"
                  "x\n\n\ny\n";
    CreditLine *L = nullptr;
    int n = cred_parse(text, &L);
    // The escaped break in "Two\\nLines" splits one source line into two entries, both empty lines
    // count, and the final line feed adds none: 13 in all.
    ASSERT_EQ(n, 13);
    // Kinds as the table uses them: 0 a blank line, 1 a heading, 2 a role with a name, 3 a name
    // alone. A null role must be a null pointer in the entry; a null name leaves the text
    // unchecked.
    auto is = [&](int i, int kind, const char *role, const char *name) {
        EXPECT_EQ(L[i].kind, kind) << i;
        if (role) {
            EXPECT_STREQ(L[i].role, role) << i;
        } else {
            EXPECT_EQ(L[i].role, nullptr) << i;
        }
        if (name) {
            EXPECT_STREQ(L[i].text, name) << i;
        }
    };
    is(0, 2, "Director", "Jane Doe");
    is(1, 2, "Camera - Operator", "Bob");  // ": " is tried before " - "
    // Without spaces around it the bar is no separator, unlike the one in "Sound | Kim".
    is(2, 3, nullptr, "a|b");
    is(3, 2, "Sound", "Kim");
    is(4, 1, nullptr, "Cast");
    is(5, 1, nullptr, "");
    is(6, 3, nullptr, "Only Name");
    is(7, 3, nullptr, "Two");
    is(8, 3, nullptr, "Lines");
    is(9, 3, nullptr, "x");
    is(10, 0, nullptr, nullptr);
    is(11, 0, nullptr, nullptr);
    is(12, 3, nullptr, "y");
    free(L);
    char last[] = "y";  // the lines end without a line feed
    n = cred_parse(last, &L);
    EXPECT_EQ(n, 1);
    free(L);
    // CR LF and a lone CR each become one line feed, and the mark is dropped. The literal is split
    // because the a after \xBF would be read as another hex digit.
    char *norm = tq_normalise_credits("\xEF\xBB\xBF" "a\r\nb\rc");
    EXPECT_STREQ(norm, "a\nb\nc");
    free(norm);
}

// Two or three fields are accepted, with a comma or a point before the fraction: 00:01:02,500 is 1
// * 60 + 2.5 = 62.5. Seconds may pass 59, so 00:00:75 is 75. One field, four fields or an empty
// field give -1.
TEST(TqSrt, TimeCodes)
{
    struct {
        const char *ts;
        int ok;
        double s;
    } cases[] = {
        {"00:01:02,500", 0, 62.5}, {"01:02.5", 0, 62.5},  {" \t1:04", 0, 64},
        {"00:00:75", 0, 75},       {"12", -1, 0},         {"1:2:3:4", -1, 0},
        {"1::2", -1, 0},           {"", -1, 0},           {"2:00:00.25", 0, 7200.25},
    };
    for (auto &c : cases) {
        // Starts at a value no row expects, so a success that stored nothing would fail the
        // comparison.
        double s = -1;
        const char *end = nullptr;
        EXPECT_EQ(parse_ts(c.ts, &end, &s), c.ok) << c.ts;
        if (!c.ok) {
            EXPECT_DOUBLE_EQ(s, c.s) << c.ts;
        }
    }
}

TEST(TqSrt, CuesTable)
{
    const char srt[] = "\xEF\xBB\xBF"
                       "1\r\n00:01:02,500 --> 00:01:04,000\r\nHello\r\n<i>there</i>  \r\n\r\n"
                       "2\n01:10 --> 01:05\nbackwards\n\n"
                       "3\n12 --> 13\nbare numbers\n\n"
                       "4\n00:00:01,000 --> 00:00:02,000\nfirst\n5\n"
                       "00:00:03,000 --> 00:00:04,000\nsecond\n\n"
                       "6\n00:00:05,000 --> 00:00:06,000\n\n"
                       "junk line\n00:00:07,000 --> 00:00:08,000\nlast";
    SrtList l;
    // Six of the seven time lines count, since bare numbers are not time codes. The size leaves
    // out the literal's closing zero.
    ASSERT_EQ(tq_srt_parse(srt, sizeof srt - 1, &l), 6);
    EXPECT_DOUBLE_EQ(l.cue[0].start, 62.5);
    EXPECT_DOUBLE_EQ(l.cue[0].end, 64.0);
    // Line ends become plain line feeds and trailing blanks go, but the tags stay in the cue text.
    EXPECT_STREQ(l.cue[0].text, "Hello\n<i>there</i>");
    EXPECT_DOUBLE_EQ(l.cue[1].start, 70.0);  // end before start: end = start
    EXPECT_DOUBLE_EQ(l.cue[1].end, 70.0);
    EXPECT_STREQ(l.cue[2].text, "first\n5");  // no blank line: the number joins
    EXPECT_STREQ(l.cue[3].text, "second");
    // A cue without text is kept as an empty string and not dropped, so the later indices don't
    // shift.
    EXPECT_STREQ(l.cue[4].text, "");
    EXPECT_STREQ(l.cue[5].text, "last");
    tq_srt_free(&l);
    EXPECT_EQ(l.count, 0);
    // The length is given because the string holds a zero byte: 29 characters of time line, a line
    // feed, A, the zero, B and a line feed make 34. The parser leaves the zero out.
    std::string z("00:00:01,000 --> 00:00:02,000\nA\0B\n", 34);
    ASSERT_EQ(tq_srt_parse(z.data(), z.size(), &l), 1);
    EXPECT_STREQ(l.cue[0].text, "AB");
    tq_srt_free(&l);
    ASSERT_EQ(tq_srt_parse(nullptr, 0, &l), 0);
    tq_srt_free(&l);
}

TEST(TqSources, FilesAreBoundedAndRegular)
{
    const char body[] = "\xEF\xBB\xBFRole \xE2\x80\x94 Name\r\n";
    std::string p = tq_write("credits.txt", body, sizeof body - 1);
    TitleSettings s;
    tq_default_params(&s);
    s.credits = "typed";
    s.creditsFile = p.c_str();
    char *t = credits_text(&s);
    // The file wins over the typed credits, and its text comes back without the mark and with
    // plain line feeds.
    EXPECT_STREQ(t, "Role \xE2\x80\x94 Name\n");
    free(t);
    std::string dir = tq_tmp("");
    s.creditsFile = dir.c_str();  // a folder: the typed text
    t = credits_text(&s);
    EXPECT_STREQ(t, "typed");
    free(t);
    std::string fifo = tq_tmp("credits.fifo");
    // Opening a pipe for reading normally waits for a writer. If read_file did so, the test would
    // hang here instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_file(fifo.c_str(), nullptr), nullptr);  // no writer: must not block
    std::string big = tq_write("big.srt", "x", 1);
    // Grows the file to the limit without writing the data. Exactly TQ_READ_MAX bytes are still
    // read; one byte more, below, is refused as a whole and not cut short.
    ASSERT_EQ(truncate(big.c_str(), TQ_READ_MAX), 0);
    size_t n = 0;
    char *b = read_file(big.c_str(), &n);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(n, (size_t)TQ_READ_MAX);
    free(b);
    ASSERT_EQ(truncate(big.c_str(), TQ_READ_MAX + 1), 0);
    EXPECT_EQ(read_file(big.c_str(), nullptr), nullptr);
    EXPECT_EQ(read_file("", nullptr), nullptr);
    EXPECT_EQ(read_file(nullptr, nullptr), nullptr);
}

TEST(TqStyles, FinishByModeAndDefaults)
{
    TitleSettings s;
    tq_default_params(&s);
    EXPECT_DOUBLE_EQ(s.inTime, 1.2);
    EXPECT_DOUBLE_EQ(s.fps, 24);
    EXPECT_FLOAT_EQ(s.custom.text[0], 0.97f);  // design 0's ink
    EXPECT_FLOAT_EQ(s.custom.accent[1], 0.24f);
    EXPECT_FLOAT_EQ(s.custom.shadow, 0.32f);
    StyleFinish f;
    // An index outside a table is pulled to its nearest end instead of being read past it; the
    // colours of the row found show which one was used.
    s.titleStyle = 9;  // beyond the table: the last row
    tq_style_finish(1, &s, &f);
    EXPECT_FLOAT_EQ(f.accent[2], 0.18f);  // "Bold Statement"
    s.titleStyle = -3;
    tq_style_finish(2, &s, &f);
    EXPECT_FLOAT_EQ(f.shadow_soft, 0.18f);  // "Noir Serif"
    s.subStyle = 3;
    tq_style_finish(4, &s, &f);
    EXPECT_EQ(f.box, 1);  // "Boxed": a box per line
    s.subStyle = 12;
    tq_style_finish(4, &s, &f);
    EXPECT_EQ(f.box, 2);  // "Soft Plate": one box
    EXPECT_FLOAT_EQ(f.box_col[2], 0.035f);
    EXPECT_FLOAT_EQ(f.box_opacity, 0.52f);
    // Mode 0 goes by the design number, and 31 falls back to design 29.
    s.design = 31;
    tq_style_finish(0, &s, &f);
    EXPECT_FLOAT_EQ(f.accent[1], 0.3f);  // design 29 "Collab"
    EXPECT_FLOAT_EQ(f.shadow_dist, 0.025f);
    s.lowerStyle = -1;
    tq_style_finish(3, &s, &f);
    EXPECT_FLOAT_EQ(f.accent[1], 0.24f);
    // the custom finish is kept whatever the mode
    s.finish = 1;
    s.custom.glow = 1.5f;
    s.mode = 4;
    tq_render_finish(&s, &f);
    EXPECT_FLOAT_EQ(f.glow, 1.5f);
    // The style tables and the public name lists are separate arrays that must stay in the same
    // order; one entry of each is compared.
    EXPECT_STREQ(kSub[13].name, tq_sub_style_names[13]);
    EXPECT_STREQ(kTitle[6].name, tq_title_style_names[6]);
}

}  // namespace

// A leading UTF-8 byte-order mark is skipped: the first cue's time line
// follows it directly.
TEST(TqSrt, ByteOrderMark)
{
    // The mark stands in a literal of its own, as the digits after \xBF would otherwise be taken
    // into the escape.
    const char srt[] = "\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,500\nHello\n";
    SrtList l;
    ASSERT_EQ(tq_srt_parse(srt, sizeof srt - 1, &l), 1);
    EXPECT_DOUBLE_EQ(l.cue[0].start, 1.0);
    EXPECT_DOUBLE_EQ(l.cue[0].end, 2.5);
    EXPECT_STREQ(l.cue[0].text, "Hello");
    tq_srt_free(&l);
    // Here a cue number stands between the mark and the time line; it must not end up in the cue's
    // text.
    const char numbered[] = "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,500\nHi\n";
    ASSERT_EQ(tq_srt_parse(numbered, sizeof numbered - 1, &l), 1);
    EXPECT_STREQ(l.cue[0].text, "Hi");
    tq_srt_free(&l);
}
