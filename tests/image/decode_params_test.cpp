// The two decode-parameter records: their life with the buffer and the two
// copy operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "beside_holder.h"
#include "failing_new.h"
#include "finish_within.h"
#include "image/image_buffer.h"
#include "image_fixture.h"
#include "platform/fault.h"

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Exercises the DecodeInfo and RawDecodeParams records that an ImageBuffer allocates in its
// constructor and fills through SetDecodeInfo and SetRawDecodeParams. Host-side records come from
// FilledInfo and HostParams, go in through a setter, and are compared with the buffer's own record
// by ExpectScalarsEqual, ExpectNumbersEqual and Text. Failures come from two separate seams:
// FailNthNew reaches the vectors' allocations, fault::Op::Heap the records themselves and the text
// arrays. The fixture releases the buffers made by NewBuffer in TearDown, so a test must not
// release one itself. The last two tests run the setters beside another thread.
class DecodeRecordsTest : public kro_test::LibraryTest {
protected:
    // Disarms operator new first, since an assertion can end a test while a failure is still armed
    // and it would then strike an unrelated allocation. The buffers go before the base class tears
    // down.
    void TearDown() override {
        kro_test::FailNthNew(0);
        for (kro::ImageBuffer* buffer : m_buffers) buffer->Release();
        LibraryTest::TearDown();
    }
    // The buffer has records but no pixel storage yet. Its pointer is stored at once, so it is
    // released even if the test stops early.
    kro::ImageBuffer* NewBuffer() {
        m_buffers.push_back(new kro::ImageBuffer());
        return m_buffers.back();
    }
    // Holds one reference to each buffer, given up in TearDown.
    std::vector<kro::ImageBuffer*> m_buffers;
};

// The flag and m_nDecodeValue differ from their initial true and 1, so a setter that skipped them
// would show. The lists have lengths 2, 3 and 1, so exchanged lists would show as well.
DecodeInfo FilledInfo() {
    DecodeInfo info;
    info.m_nInfoA = -7;
    info.m_nInfoB = 11;
    info.m_bDecodeFlag = false;
    info.m_nInfoC = 1 << 30;
    // Needs all 64 bits: cut to 32 bits, this value would read as 3.
    info.m_llInfoD = INT64_MIN + 3;
    info.m_llInfoE = 0x0123456789ABCDEFll;
    info.m_dInfoF = -2.5;
    info.m_vecListA = {1, 2};
    info.m_vecListB = {10, 20, 30};
    info.m_vecListC = {INT64_MAX};
    info.m_nDecodeValue = 42;
    for (int i = 0; i < 3; ++i) {
        info.m_aTriple[i] = 100 + i;
        // Each cell encodes its own position, for example [2][1] is 21 and [1][2] is 12, so a
        // transposed or shifted copy does not match.
        for (int j = 0; j < 3; ++j) info.m_aMatrix[i][j] = 10 * i + j;
    }
    return info;
}

// Leaves out the three lists on purpose. The out-of-memory test expects one of them to differ
// while everything compared here still matches, so callers check the lists themselves.
void ExpectScalarsEqual(const DecodeInfo& a, const DecodeInfo& b) {
    EXPECT_EQ(a.m_nInfoA, b.m_nInfoA);
    EXPECT_EQ(a.m_nInfoB, b.m_nInfoB);
    EXPECT_EQ(a.m_bDecodeFlag, b.m_bDecodeFlag);
    EXPECT_EQ(a.m_nInfoC, b.m_nInfoC);
    EXPECT_EQ(a.m_llInfoD, b.m_llInfoD);
    EXPECT_EQ(a.m_llInfoE, b.m_llInfoE);
    EXPECT_EQ(a.m_dInfoF, b.m_dInfoF);
    EXPECT_EQ(a.m_nDecodeValue, b.m_nDecodeValue);
    EXPECT_EQ(0, std::memcmp(a.m_aTriple, b.m_aTriple, sizeof(a.m_aTriple)));
    EXPECT_EQ(0, std::memcmp(a.m_aMatrix, b.m_aMatrix, sizeof(a.m_aMatrix)));
}

// A null array becomes "<null>", which keeps a missing text apart from one that is present but
// empty. The length alone bounds the read, so embedded zero bytes survive. With a non-null array n
// must not be negative, because the cast would turn it into a huge size.
std::string Text(const uint8_t* p, int32_t n) {
    return p == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// A host record whose texts live in the host's own arrays.
struct HostParams {
    HostParams(const std::string& make, const std::string& model, const std::string& loadrawType)
        : make(make.begin(), make.end()),
          model(model.begin(), model.end()),
          loadrawType(loadrawType.begin(), loadrawType.end()) {
        // Clears the plain record first, so that whatever is not assigned below reads as 0 instead
        // of being indeterminate.
        std::memset(&params, 0, sizeof(params));
        params.m_nRawSrcType = 3;
        for (int i = 0; i < 3; ++i) params.m_fWhitePointXYZ[i] = 0.25f * (i + 1);
        // Gives twelve different values from -5.5 to 5.5, none of them 0; [1][2], for example, is
        // 5 - 5.5 = -0.5.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) params.m_fCameraXYZ[r][c] = static_cast<float>(r * 3 + c) - 5.5f;
        for (int i = 0; i < 4; ++i) {
            params.m_fDaylight[i] = 1.0f + i;
            params.m_fCamera[i] = -1.0f - i;
            params.m_fScale[i] = 0.5f * i;
        }
        params.m_bHalfDecode = 1;
        params.m_nLoadrawSubType = -9;
        params.m_nInterpolateType = 4;
        // The parameter has the same name as the member and hides it. The pointer must come from
        // the member vector, which lives as long as params; the argument may be a temporary that
        // dies with the constructor call.
        params.m_pMake = this->make.data();
        params.m_nMakeLength = static_cast<int32_t>(this->make.size());
        params.m_pModel = this->model.data();
        params.m_nModelLength = static_cast<int32_t>(this->model.size());
        params.m_pLoadrawType = this->loadrawType.data();
        params.m_nLoadrawTypeLength = static_cast<int32_t>(this->loadrawType.size());
    }
    // params points into these vectors, so they must not be resized after construction. A copied
    // HostParams would still point at the arrays of the object it was copied from.
    std::vector<uint8_t> make, model, loadrawType;
    RawDecodeParams params;
};

// Skips the text pointers and lengths: a proper copy has pointers of its own, and a text that
// could not be copied has length 0 although the numbers match.
void ExpectNumbersEqual(const RawDecodeParams& a, const RawDecodeParams& b) {
    EXPECT_EQ(a.m_nRawSrcType, b.m_nRawSrcType);
    EXPECT_EQ(0, std::memcmp(a.m_fWhitePointXYZ, b.m_fWhitePointXYZ, sizeof(a.m_fWhitePointXYZ)));
    EXPECT_EQ(0, std::memcmp(a.m_fCameraXYZ, b.m_fCameraXYZ, sizeof(a.m_fCameraXYZ)));
    EXPECT_EQ(0, std::memcmp(a.m_fDaylight, b.m_fDaylight, sizeof(a.m_fDaylight)));
    EXPECT_EQ(0, std::memcmp(a.m_fCamera, b.m_fCamera, sizeof(a.m_fCamera)));
    EXPECT_EQ(0, std::memcmp(a.m_fScale, b.m_fScale, sizeof(a.m_fScale)));
    EXPECT_EQ(a.m_bHalfDecode, b.m_bHalfDecode);
    EXPECT_EQ(a.m_nLoadrawSubType, b.m_nLoadrawSubType);
    EXPECT_EQ(a.m_nInterpolateType, b.m_nInterpolateType);
}

TEST_F(DecodeRecordsTest, NewBufferHoldsRecordsWithTheirInitialValues) {
    kro::ImageBuffer* buffer = NewBuffer();
    ASSERT_NE(buffer->m_pDecodeInfo, nullptr);
    ASSERT_NE(buffer->m_pRawDecodeParams, nullptr);
    // A freshly constructed DecodeInfo serves as the reference, so this check follows the type's
    // own defaults; the flag and value below are pinned to true and 1 separately.
    ExpectScalarsEqual(*buffer->m_pDecodeInfo, DecodeInfo());
    EXPECT_TRUE(buffer->m_pDecodeInfo->m_vecListA.empty());
    EXPECT_TRUE(buffer->GetDecodeInfoFlag());
    EXPECT_EQ(buffer->GetDecodeInfoValue(), 1);
    RawDecodeParams zero;
    std::memset(&zero, 0, sizeof(zero));
    ExpectNumbersEqual(*buffer->m_pRawDecodeParams, zero);
    const RawDecodeParams& raw = *buffer->m_pRawDecodeParams;
    EXPECT_EQ(raw.m_pMake, nullptr);
    EXPECT_EQ(raw.m_pModel, nullptr);
    EXPECT_EQ(raw.m_pLoadrawType, nullptr);
    // The OR is 0 only when the three lengths are all 0.
    EXPECT_EQ(raw.m_nMakeLength | raw.m_nModelLength | raw.m_nLoadrawTypeLength, 0);
}

// The constructor creates DecodeInfo first: a failure of either allocation
// leaves that record null, and every operation on it answers its default.
TEST_F(DecodeRecordsTest, RecordThatCannotBeAllocatedStaysNull) {
    kro::fault::FailNth(kro::fault::Op::Heap, 1);
    kro::ImageBuffer* noInfo = NewBuffer();
    EXPECT_EQ(noInfo->m_pDecodeInfo, nullptr);
    EXPECT_NE(noInfo->m_pRawDecodeParams, nullptr);
    // The count starts again here: the second buffer's DecodeInfo takes heap call 1 and succeeds,
    // and its RawDecodeParams takes call 2 and fails.
    kro::fault::FailNth(kro::fault::Op::Heap, 2);
    kro::ImageBuffer* noParams = NewBuffer();
    EXPECT_NE(noParams->m_pDecodeInfo, nullptr);
    EXPECT_EQ(noParams->m_pRawDecodeParams, nullptr);

    DecodeInfo info = FilledInfo();
    // The source holds false and 42, yet the getters below still answer true and 1, because there
    // is no record to receive them.
    noInfo->SetDecodeInfo(&info);
    EXPECT_TRUE(noInfo->GetDecodeInfoFlag());
    EXPECT_EQ(noInfo->GetDecodeInfoValue(), 1);
    HostParams host("Make", "Model", "Type");
    noParams->SetRawDecodeParams(&host.params);
    EXPECT_EQ(noParams->m_pRawDecodeParams, nullptr);
}

TEST_F(DecodeRecordsTest, SetDecodeInfoCopiesEveryField) {
    kro::ImageBuffer* buffer = NewBuffer();
    const DecodeInfo info = FilledInfo();
    // The setter gets a separate copy, so that source can be overwritten later while info stays as
    // the reference.
    DecodeInfo source = info;
    buffer->SetDecodeInfo(&source);
    const DecodeInfo& copy = *buffer->m_pDecodeInfo;
    ExpectScalarsEqual(copy, info);
    EXPECT_EQ(copy.m_vecListA, info.m_vecListA);
    EXPECT_EQ(copy.m_vecListB, info.m_vecListB);
    EXPECT_EQ(copy.m_vecListC, info.m_vecListC);
    EXPECT_FALSE(buffer->GetDecodeInfoFlag());
    EXPECT_EQ(buffer->GetDecodeInfoValue(), 42);
    // The record owns its sequences: the host's may go.
    source.m_vecListB.assign(100, -1);
    source = DecodeInfo();
    EXPECT_EQ(copy.m_vecListB, info.m_vecListB);
}

TEST_F(DecodeRecordsTest, SetDecodeInfoReplacesSequencesOfAnyLength) {
    struct Case {
        size_t before, after;
    };
    // Covers filling an empty list, shrinking, emptying, growing far beyond the old length, and
    // shrinking from 1000 elements to 1, so neither leftover elements nor a stale size go
    // unnoticed.
    const Case cases[] = {{0, 3}, {5, 3}, {3, 0}, {2, 1000}, {1000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        kro::ImageBuffer* buffer = NewBuffer();
        DecodeInfo first;
        first.m_vecListA.assign(c.before, 7);
        first.m_vecListB.assign(c.before, 8);
        first.m_vecListC.assign(c.before, 9);
        buffer->SetDecodeInfo(&first);
        DecodeInfo second;
        // From the second element on the three lists differ: i = 3 gives 3, -3 and 3 x 2^40, so a
        // list copied into the wrong place is seen.
        for (size_t i = 0; i < c.after; ++i) {
            second.m_vecListA.push_back(static_cast<int64_t>(i));
            second.m_vecListB.push_back(-static_cast<int64_t>(i));
            second.m_vecListC.push_back(static_cast<int64_t>(i) << 40);
        }
        buffer->SetDecodeInfo(&second);
        EXPECT_EQ(buffer->m_pDecodeInfo->m_vecListA, second.m_vecListA);
        EXPECT_EQ(buffer->m_pDecodeInfo->m_vecListB, second.m_vecListB);
        EXPECT_EQ(buffer->m_pDecodeInfo->m_vecListC, second.m_vecListC);
    }
}

// A sequence that cannot be copied for want of memory is left empty; the
// rest of the record is copied all the same, and nothing reaches the host.
TEST_F(DecodeRecordsTest, SequenceCopyOutOfMemoryLeavesThatSequenceEmpty) {
    const DecodeInfo info = FilledInfo();
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        kro::ImageBuffer* buffer = NewBuffer();
        DecodeInfo old;
        old.m_vecListA = {5};  // too short to take the new elements in place
        old.m_vecListB = {5};
        old.m_vecListC = {};
        buffer->SetDecodeInfo(&old);
        // Copied before the failure is armed, because copying the vectors allocates through
        // operator new too and would consume it.
        DecodeInfo source = info;
        // The lists are copied in the order A, B, C with one allocation each, so failing = 2
        // empties list B and leaves A and C whole.
        kro_test::FailNthNew(failing);
        buffer->SetDecodeInfo(&source);
        // Disarmed before the checks, whose own strings and vectors also allocate.
        kro_test::FailNthNew(0);
        const DecodeInfo& copy = *buffer->m_pDecodeInfo;
        ExpectScalarsEqual(copy, info);
        const std::vector<int64_t>* copied[] = {&copy.m_vecListA, &copy.m_vecListB, &copy.m_vecListC};
        const std::vector<int64_t>* sources[] = {&info.m_vecListA, &info.m_vecListB, &info.m_vecListC};
        for (int i = 0; i < 3; ++i) {
            if (i == failing - 1)
                EXPECT_THAT(*copied[i], IsEmpty());
            else
                EXPECT_EQ(*copied[i], *sources[i]);
        }
    }
}

TEST_F(DecodeRecordsTest, OwnRecordPassedToEitherSetterChangesNothing) {
    kro::ImageBuffer* buffer = NewBuffer();
    DecodeInfo info = FilledInfo();
    buffer->SetDecodeInfo(&info);
    HostParams host("Kroa", "Z7", "raw");
    buffer->SetRawDecodeParams(&host.params);
    // The addresses are kept because equal contents alone would not show that nothing was
    // reallocated. Comparing data() and m_pMake afterwards proves that the setters left the arrays
    // in place.
    const int64_t* listB = buffer->m_pDecodeInfo->m_vecListB.data();
    const uint8_t* make = buffer->m_pRawDecodeParams->m_pMake;

    buffer->SetDecodeInfo(buffer->m_pDecodeInfo);
    buffer->SetRawDecodeParams(buffer->m_pRawDecodeParams);

    ExpectScalarsEqual(*buffer->m_pDecodeInfo, info);
    EXPECT_EQ(buffer->m_pDecodeInfo->m_vecListB.data(), listB);
    EXPECT_EQ(buffer->m_pDecodeInfo->m_vecListB, info.m_vecListB);
    ExpectNumbersEqual(*buffer->m_pRawDecodeParams, host.params);
    EXPECT_EQ(buffer->m_pRawDecodeParams->m_pMake, make);
    EXPECT_EQ(Text(make, buffer->m_pRawDecodeParams->m_nMakeLength), "Kroa");
}

TEST_F(DecodeRecordsTest, SetRawDecodeParamsCopiesNumbersAndTexts) {
    kro::ImageBuffer* buffer = NewBuffer();
    // Each count is one more than the visible letters, so the terminating zero is part of the
    // text: "Kroa" is 4 letters and length 5. A copy that stopped at the zero byte would come out
    // one short.
    HostParams host(std::string("Kroa", 5), std::string("Z7 Mk2", 7), std::string("lossless", 9));
    buffer->SetRawDecodeParams(&host.params);
    const RawDecodeParams& copy = *buffer->m_pRawDecodeParams;
    ExpectNumbersEqual(copy, host.params);
    // The record must hold an array of its own, not the host's pointer.
    EXPECT_NE(copy.m_pMake, host.params.m_pMake);
    EXPECT_EQ(Text(copy.m_pMake, copy.m_nMakeLength), std::string("Kroa", 5));
    EXPECT_EQ(Text(copy.m_pModel, copy.m_nModelLength), std::string("Z7 Mk2", 7));
    EXPECT_EQ(Text(copy.m_pLoadrawType, copy.m_nLoadrawTypeLength), std::string("lossless", 9));
}

TEST_F(DecodeRecordsTest, EmptyNegativeOrMissingTextsLeaveTheCopyEmpty) {
    struct Case {
        const char* name;
        bool nullArray;
        int32_t length;
    };
    // The last case keeps a length of 6 beside a null pointer, so the length alone cannot decide
    // whether there is something to copy.
    const Case cases[] = {{"length 0", false, 0}, {"negative length", false, -4}, {"null array", true, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kro::ImageBuffer* buffer = NewBuffer();
        // Fills the model with "Z7" first. The null found afterwards then shows that the earlier
        // text was dropped, not merely that none was ever set.
        HostParams first("Kroa", "Z7", "raw");
        buffer->SetRawDecodeParams(&first.params);
        HostParams second("Other", "Q1", "cooked");
        // Only the middle text is spoiled; make and loadraw type must still arrive.
        second.params.m_nModelLength = c.length;
        if (c.nullArray) second.params.m_pModel = nullptr;
        buffer->SetRawDecodeParams(&second.params);
        const RawDecodeParams& copy = *buffer->m_pRawDecodeParams;
        EXPECT_EQ(copy.m_pModel, nullptr);
        EXPECT_EQ(copy.m_nModelLength, 0);
        EXPECT_EQ(Text(copy.m_pMake, copy.m_nMakeLength), "Other");
        EXPECT_EQ(Text(copy.m_pLoadrawType, copy.m_nLoadrawTypeLength), "cooked");
    }
}

// A text whose copy cannot be allocated is empty; the other texts and every
// number are copied all the same.
TEST_F(DecodeRecordsTest, TextCopyOutOfMemoryLeavesThatTextEmpty) {
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("text " + std::to_string(failing));
        kro::ImageBuffer* buffer = NewBuffer();
        HostParams old("Old", "Old", "Old");
        buffer->SetRawDecodeParams(&old.params);
        HostParams host("Kroa", "Z7", "raw");
        // Armed only now, because the constructor and the first setter call also draw on this
        // heap. The texts are allocated in the order make, model, loadraw type, so failing = 2
        // hits the model, which must end as null with length 0 and not as the former "Old".
        kro::fault::FailNth(kro::fault::Op::Heap, failing);
        buffer->SetRawDecodeParams(&host.params);
        kro::fault::FailNth(kro::fault::Op::Heap, 0);
        const RawDecodeParams& copy = *buffer->m_pRawDecodeParams;
        ExpectNumbersEqual(copy, host.params);
        const std::string expected[] = {"Kroa", "Z7", "raw"};
        const std::string texts[] = {Text(copy.m_pMake, copy.m_nMakeLength),
                                     Text(copy.m_pModel, copy.m_nModelLength),
                                     Text(copy.m_pLoadrawType, copy.m_nLoadrawTypeLength)};
        const int32_t lengths[] = {copy.m_nMakeLength, copy.m_nModelLength, copy.m_nLoadrawTypeLength};
        for (int i = 0; i < 3; ++i) {
            if (i == failing - 1) {
                EXPECT_EQ(texts[i], "<null>");
                EXPECT_EQ(lengths[i], 0);
            } else {
                EXPECT_EQ(texts[i], expected[i]);
            }
        }
    }
}

// The buffer's record is shared with the host, which may pass back a copy of
// it: the texts are then the buffer's own arrays and must survive the copy.
TEST_F(DecodeRecordsTest, CopyOfTheOwnRecordKeepsItsTexts) {
    kro::ImageBuffer* buffer = NewBuffer();
    HostParams host("Kroa", "Z7", "raw");
    buffer->SetRawDecodeParams(&host.params);
    // Plain struct copying duplicates the pointers, not the bytes, so both records now name the
    // same arrays. A setter that freed its old texts before reading the new ones would read freed
    // memory.
    RawDecodeParams copy = *buffer->m_pRawDecodeParams;
    // A changed number shows that the call is carried out as a real copy and not skipped like a
    // record passed back to itself.
    copy.m_nRawSrcType = 77;
    buffer->SetRawDecodeParams(&copy);
    const RawDecodeParams& now = *buffer->m_pRawDecodeParams;
    EXPECT_EQ(now.m_nRawSrcType, 77);
    EXPECT_EQ(Text(now.m_pMake, now.m_nMakeLength), "Kroa");
    EXPECT_EQ(Text(now.m_pModel, now.m_nModelLength), "Z7");
    EXPECT_EQ(Text(now.m_pLoadrawType, now.m_nLoadrawTypeLength), "raw");
}

}  // namespace

// Two threads copying into one buffer's records: every copy lands whole,
// and none frees what another is copying (ASan, TSan).
TEST_F(DecodeRecordsTest, CopiesFromTwoThreadsLandWhole) {
    // Each source carries a number that repeats a length: m_nDecodeValue equals the size of list
    // A, 3 or 5000, and m_nInterpolateType equals the make's length, 5 or 300. A record mixed from
    // two sources would break that equality.
    CZEMImageBuffer* buffer = NewBuffer();
    DecodeInfo shortInfo, longInfo;
    shortInfo.m_vecListA.assign(3, 1);
    shortInfo.m_nDecodeValue = 3;
    longInfo.m_vecListA.assign(5000, 2);
    longInfo.m_nDecodeValue = 5000;
    std::string makes[] = {"short", std::string(300, 'L')};
    RawDecodeParams raws[2];
    for (int i = 0; i < 2; ++i) {
        std::memset(&raws[i], 0, sizeof(raws[i]));
        // raws point into makes, so both must outlive the other thread; the Join below sees to
        // that.
        raws[i].m_pMake = reinterpret_cast<uint8_t*>(&makes[i][0]);
        raws[i].m_nMakeLength = static_cast<int32_t>(makes[i].size());
        raws[i].m_nInterpolateType = static_cast<int32_t>(makes[i].size());
    }
    auto copy = [&](int first) {
        for (int round = 0; round < 2000; ++round) {
            // The two threads begin with opposite sources and alternate: in round 0 one installs
            // the short pair while the other installs the long one.
            const int i = (round + first) % 2;
            buffer->SetDecodeInfo(i == 0 ? &shortInfo : &longInfo);
            buffer->SetRawDecodeParams(&raws[i]);
        }
    };
    kro_test::BoundedThread other([&] { copy(1); });
    copy(0);
    // The records are read directly below, so the other writer must have finished first.
    other.Join("the other thread");
    const DecodeInfo& info = *buffer->m_pDecodeInfo;
    // Either thread may have written last, so the check asks only that the list and its number
    // belong together.
    EXPECT_EQ(info.m_vecListA.size(), static_cast<size_t>(info.m_nDecodeValue));
    const RawDecodeParams& raw = *buffer->m_pRawDecodeParams;
    EXPECT_EQ(raw.m_nMakeLength, raw.m_nInterpolateType);
}

// A copy into the records never waits for a holder of the pixels: another
// thread keeps the buffer locked, and each setter returns while it does.
TEST_F(DecodeRecordsTest, SettersReturnWhileAnotherThreadHoldsTheBuffer) {
    CZEMImageBuffer* buffer = NewBuffer();
    DecodeInfo info = FilledInfo();
    HostParams raw("Kroa", "Z7", "raw");
    const struct {
        const char* what;
        std::function<void()> call;
    } setters[] = {
        {"SetDecodeInfo", [&] { buffer->SetDecodeInfo(&info); }},
        {"SetRawDecodeParams", [&] { buffer->SetRawDecodeParams(&raw.params); }},
    };
    for (const auto& setter : setters)
        EXPECT_TRUE(kro_test::ReturnsBesideAHolder(buffer, setter.call))
            << setter.what << " waited for the holder";
    // Shows that the calls did their work beside the holder instead of returning early with
    // nothing copied.
    ExpectScalarsEqual(*buffer->m_pDecodeInfo, info);
    EXPECT_EQ(Text(buffer->m_pRawDecodeParams->m_pMake, buffer->m_pRawDecodeParams->m_nMakeLength), "Kroa");
}
