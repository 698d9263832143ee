// The built-in decimation designs and the round-trip and high-pass responses built on them.
#include "nxdsp/resampler.h"

#include <cstring>

#include "nxdsp/filters.h"
#include "nxdsp/vec.h"

namespace {

// Kaiser-windowed sinc low-passes of odd length (centred on their peak), padded with zeros
// to the table length and scaled to sum to the square root of the factor. Designed so that
// the cascade of every design attenuates at least 80 dB from fs / (2 x total factor) to
// fs / 2. nxdsp_resampler_report prints, for these tables (stop band, 0.1 dB pass-band
// edge as a fraction of the input rate):
//   design 0 (40/2):        -82.00 dB, 0.1307 fs
//   design 1 (16/2, 40/2):  -82.30 dB, 0.0628 fs
//   design 2 (304/16):      -82.00 dB, 0.0159 fs
//   design 3 (76/4, 76/4):  -82.00 dB, 0.0158 fs
//   design 4 (24/4, 76/4):  -82.16 dB, 0.0154 fs
const float kTaps_40_2[40] = {
    1.4735805e-05, 0.000174808687, 0.000221433445, -0.000507197415, -0.00160810904, -0.000700091215,
    0.00343120111, 0.00609734265, -0.000236710567, -0.0131769254, -0.014922779, 0.00823549519,
    0.0372086122, 0.0268461287, -0.0377606927, -0.0936703593, -0.0375494424, 0.163606542,
    0.404751438, 0.513302699, 0.404751438, 0.163606542, -0.0375494424, -0.0936703593,
    -0.0377606927, 0.0268461287, 0.0372086122, 0.00823549519, -0.014922779, -0.0131769254,
    -0.000236710567, 0.00609734265, 0.00343120111, -0.000700091215, -0.00160810904, -0.000507197415,
    0.000221433445, 0.000174808687, 1.4735805e-05, 0,
};
// 15 taps centred on index 7, then one zero. The spare zero gives the delayed copy room to shift
// by one without losing a tap.
const float kTaps_16_2[16] = {
    1.1828105e-06, 0.00168564401, 0.00360020442, -0.021347566, -0.0542097681, 0.0705650767,
    0.404188906, 0.605246202, 0.404188906, 0.0705650767, -0.0542097681, -0.021347566,
    0.00360020442, 0.00168564401, 1.1828105e-06, 0,
};
// 299 taps centred on index 149, then five zeros. They bring the length to 19 x 16, a multiple of
// the factor, and let the delayed copy shift by five.
const float kTaps_304_16[304] = {
    1.27021224e-05, 1.71838594e-05, 2.22120342e-05, 2.76303e-05, 3.32276252e-05, 3.87381475e-05,
    4.38433902e-05, 4.8177075e-05, 5.13326937e-05, 5.28739085e-05, 5.23477523e-05, 4.93004882e-05,
    4.32958658e-05, 3.39353941e-05, 2.08801261e-05, 3.87333583e-06, -1.72366392e-05, -4.24742064e-05,
    -7.17158672e-05, -0.000104672046, -0.000140872351, -0.000179655225, -0.00022016287, -0.000261342287,
    -0.000301953111, -0.000340582811, -0.000375669608, -0.000405533255, -0.000428413581, -0.000442516431,
    -0.000446066354, -0.000437365115, -0.000414854793, -0.00037718399, -0.000323275412, -0.000252392839,
    -0.000164205359, -5.88465926e-05, 6.30334413e-05, 0.000200226157, 0.000350934214, 0.000512755448,
    0.000682682828, 0.000857122078, 0.00103192818, 0.0012024616, 0.0013636645, 0.00151015669,
    0.00163635049, 0.00173658303, 0.00180526377, 0.00183703467, 0.00182693962, 0.00177059915,
    0.00166438625, 0.00150559837, 0.00129262059, 0.00102507481, 0.000703949509, 0.000331704999,
    -8.76507865e-05, -0.000548520569, -0.00104371402, -0.00156448536, -0.00210061472, -0.00264053476,
    -0.00317150283, -0.00367981803, -0.004151081, -0.00457049331, -0.00492319173, -0.0051946117,
    -0.00537087291, -0.00543917915, -0.00538822314, -0.00520858693, -0.00489312726, -0.00443733542,
    -0.00383966072, -0.00310178709, -0.00222885257, -0.00122960227, -0.000116466553, 0.00109444299,
    0.00238342511, 0.00372737201, 0.00510004598, 0.00647244912, 0.00781328401, 0.00908950042,
    0.0102669211, 0.0113109375, 0.0121872637, 0.0128627351, 0.0133061377, 0.0134890487,
    0.0133866739, 0.0129786594, 0.0122498614, 0.0111910529, 0.00979954865, 0.00807973115,
    0.00604345963, 0.00371034801, 0.0011078985, -0.00172851954, -0.00475585256, -0.0079237123,
    -0.0111748923, -0.014446049, -0.017668541, -0.0207694166, -0.023672536, -0.0262998118,
    -0.0285725466, -0.0304128469, -0.031745086, -0.0324973899, -0.0326031177, -0.0320023068,
    -0.0306430527, -0.0284827954, -0.025489483, -0.0216425869, -0.0169339423, -0.0113683958,
    -0.00496423768, 0.00224659131, 0.0102185325, 0.0188926842, 0.0281973217, 0.0380486575,
    0.0483518336, 0.0590021318, 0.0698863852, 0.0808845673, 0.0918715332, 0.102718883,
    0.113296916, 0.12347664, 0.133131799, 0.142140883, 0.150389089, 0.15777018,
    0.164188228, 0.169559194, 0.17381232, 0.176891307, 0.178755254, 0.179379342,
    0.178755254, 0.176891307, 0.17381232, 0.169559194, 0.164188228, 0.15777018,
    0.150389089, 0.142140883, 0.133131799, 0.12347664, 0.113296916, 0.102718883,
    0.0918715332, 0.0808845673, 0.0698863852, 0.0590021318, 0.0483518336, 0.0380486575,
    0.0281973217, 0.0188926842, 0.0102185325, 0.00224659131, -0.00496423768, -0.0113683958,
    -0.0169339423, -0.0216425869, -0.025489483, -0.0284827954, -0.0306430527, -0.0320023068,
    -0.0326031177, -0.0324973899, -0.031745086, -0.0304128469, -0.0285725466, -0.0262998118,
    -0.023672536, -0.0207694166, -0.017668541, -0.014446049, -0.0111748923, -0.0079237123,
    -0.00475585256, -0.00172851954, 0.0011078985, 0.00371034801, 0.00604345963, 0.00807973115,
    0.00979954865, 0.0111910529, 0.0122498614, 0.0129786594, 0.0133866739, 0.0134890487,
    0.0133061377, 0.0128627351, 0.0121872637, 0.0113109375, 0.0102669211, 0.00908950042,
    0.00781328401, 0.00647244912, 0.00510004598, 0.00372737201, 0.00238342511, 0.00109444299,
    -0.000116466553, -0.00122960227, -0.00222885257, -0.00310178709, -0.00383966072, -0.00443733542,
    -0.00489312726, -0.00520858693, -0.00538822314, -0.00543917915, -0.00537087291, -0.0051946117,
    -0.00492319173, -0.00457049331, -0.004151081, -0.00367981803, -0.00317150283, -0.00264053476,
    -0.00210061472, -0.00156448536, -0.00104371402, -0.000548520569, -8.76507865e-05, 0.000331704999,
    0.000703949509, 0.00102507481, 0.00129262059, 0.00150559837, 0.00166438625, 0.00177059915,
    0.00182693962, 0.00183703467, 0.00180526377, 0.00173658303, 0.00163635049, 0.00151015669,
    0.0013636645, 0.0012024616, 0.00103192818, 0.000857122078, 0.000682682828, 0.000512755448,
    0.000350934214, 0.000200226157, 6.30334413e-05, -5.88465926e-05, -0.000164205359, -0.000252392839,
    -0.000323275412, -0.00037718399, -0.000414854793, -0.000437365115, -0.000446066354, -0.000442516431,
    -0.000428413581, -0.000405533255, -0.000375669608, -0.000340582811, -0.000301953111, -0.000261342287,
    -0.00022016287, -0.000179655225, -0.000140872351, -0.000104672046, -7.17158672e-05, -4.24742064e-05,
    -1.72366392e-05, 3.87333583e-06, 2.08801261e-05, 3.39353941e-05, 4.32958658e-05, 4.93004882e-05,
    5.23477523e-05, 5.28739085e-05, 5.13326937e-05, 4.8177075e-05, 4.38433902e-05, 3.87381475e-05,
    3.32276252e-05, 2.76303e-05, 2.22120342e-05, 1.71838594e-05, 1.27021224e-05, 0,
    0, 0, 0, 0,
};
// 75 taps centred on index 37, then one zero. Designs 3 and 4 both use this table, so a change
// here alters both.
const float kTaps_76_4[76] = {
    2.82565383e-05, 6.60571252e-05, 8.9930938e-05, 5.21711008e-05, -9.23577661e-05, -0.000348565171,
    -0.000644721417, -0.000822671459, -0.00067716964, -4.85984241e-05, 0.00105624448, 0.00236932488,
    0.00335785914, 0.00335806024, 0.00184030498, -0.00126959073, -0.00534660364, -0.00904813921,
    -0.0106174815, -0.00849135172, -0.00205062277, 0.0077628405, 0.0182699899, 0.0255331529,
    0.0254965563, 0.0155335828, -0.00407800875, -0.0293186053, -0.052681885, -0.064675157,
    -0.0563055301, -0.0219069957, 0.0385510681, 0.118478387, 0.20547033, 0.283849762,
    0.338336586, 0.357847182, 0.338336586, 0.283849762, 0.20547033, 0.118478387,
    0.0385510681, -0.0219069957, -0.0563055301, -0.064675157, -0.052681885, -0.0293186053,
    -0.00407800875, 0.0155335828, 0.0254965563, 0.0255331529, 0.0182699899, 0.0077628405,
    -0.00205062277, -0.00849135172, -0.0106174815, -0.00904813921, -0.00534660364, -0.00126959073,
    0.00184030498, 0.00335806024, 0.00335785914, 0.00236932488, 0.00105624448, -4.85984241e-05,
    -0.00067716964, -0.000822671459, -0.000644721417, -0.000348565171, -9.23577661e-05, 5.21711008e-05,
    8.9930938e-05, 6.60571252e-05, 2.82565383e-05, 0,
};
// 23 taps centred on index 11, then one zero.
const float kTaps_24_4[24] = {
    0.00011956195, 0.000530074925, -0.000190245835, -0.00523449645, -0.0162357349, -0.0265047408,
    -0.0172653994, 0.0349597387, 0.139753867, 0.275956776, 0.393804016, 0.440613166,
    0.393804016, 0.275956776, 0.139753867, 0.0349597387, -0.0172653994, -0.0265047408,
    -0.0162357349, -0.00523449645, -0.000190245835, 0.000530074925, 0.00011956195, 0,
};

// Copy of a tap table moved Shift places later: the first Shift entries become zero and the last
// Shift source entries drop out. That loses nothing only while the source ends in at least Shift
// zeros, so a new table needs that much padding.
template <int N, int Shift>
struct delayed_table {
  float taps[N];
  // Taking the array by reference ties N to the real table length, so a wrong size in a
  // declaration below fails to compile.
  explicit delayed_table(const float (&src)[N]) {
    for (int i = 0; i < N; ++i) taps[i] = i < Shift ? 0.0f : src[i - Shift];
  }
};

// The peaks move from 19 to 20, 7 to 8, 149 to 154, 37 to 38 and 11 to 12. Each shift equals the
// number of trailing zeros in its source table.
const delayed_table<40, 1> kDelayed_40_2(kTaps_40_2);
const delayed_table<16, 1> kDelayed_16_2(kTaps_16_2);
const delayed_table<304, 5> kDelayed_304_16(kTaps_304_16);
const delayed_table<76, 1> kDelayed_76_4(kTaps_76_4);
const delayed_table<24, 1> kDelayed_24_4(kTaps_24_4);

// A stage holds bare pointers into the tables, so the tap count written here is the only record of
// their length and must match the array. The factor must match the one the table was scaled for,
// or the unit gain of the round trip is lost.
const nxdsp_resampler_stage kStage_40_2 = {kTaps_40_2, kDelayed_40_2.taps, 40, 2};
const nxdsp_resampler_stage kStage_16_2 = {kTaps_16_2, kDelayed_16_2.taps, 16, 2};
const nxdsp_resampler_stage kStage_304_16 = {kTaps_304_16, kDelayed_304_16.taps, 304, 16};
const nxdsp_resampler_stage kStage_76_4 = {kTaps_76_4, kDelayed_76_4.taps, 76, 4};
const nxdsp_resampler_stage kStage_24_4 = {kTaps_24_4, kDelayed_24_4.taps, 24, 4};

// The designs copy the stage records, so the stages have to be defined above them: initialisation
// within a source file follows definition order. The first entry is the one that runs at the full
// input rate when decimating. The total factors are 2, 4, 16, 16 and 16.
const nxdsp_resampler_stage kDesign0[] = {kStage_40_2};
const nxdsp_resampler_stage kDesign1[] = {kStage_16_2, kStage_40_2};
const nxdsp_resampler_stage kDesign2[] = {kStage_304_16};
const nxdsp_resampler_stage kDesign3[] = {kStage_76_4, kStage_76_4};
const nxdsp_resampler_stage kDesign4[] = {kStage_24_4, kStage_76_4};

// The last number is the delay in input samples. A later stage works on decimated samples, so its
// centre counts times the factors before it: design 1 gives 7 + 2 x 19 = 45, design 3 gives 37 + 4
// x 37 = 185 and design 4 gives 11 + 4 x 37 = 159. Changing a table or a stage list means
// recomputing this by hand, since the response length and the reported delay are derived from it.
const nxdsp_resampler_design_info kDesigns[NXDSP_NUM_RESAMPLER_DESIGNS] = {
    {kDesign0, 1, 19}, {kDesign1, 2, 45}, {kDesign2, 1, 149}, {kDesign3, 2, 185}, {kDesign4, 2, 159},
};

// Has to hold the longest response, 4 x 185 + 1 = 741 samples for design 3, and to divide evenly
// by the largest total factor: 1024 / 16 = 64.
constexpr int32_t kWorkLength = 1024;
// A multiple of every stage factor (2, 4 and 16), so each full piece decimates to a whole number
// of outputs and the next piece's output offset is exact.
constexpr uint32_t kPiece = 256;

}  // namespace

// The result points into a constant table that lives as long as the program; callers do not free
// it.
const nxdsp_resampler_design_info* nxdsp_resampler_design(int32_t index) {
  if (index < 0 || index >= NXDSP_NUM_RESAMPLER_DESIGNS) return nullptr;
  return &kDesigns[index];
}

// Unknown indices skip the loop and keep the neutral 1, so a caller can multiply or divide by the
// result without a check. Design 4 gives 4 x 4 = 16.
int32_t nxdsp_resampler_total_factor(int32_t index) {
  const nxdsp_resampler_design_info* d = nxdsp_resampler_design(index);
  int32_t total = 1;
  if (d) {
    for (int32_t s = 0; s < d->stage_count; ++s) total *= d->stages[s].factor;
  }
  return total;
}

// Decimation and interpolation use the same taps and so delay equally, which doubles the figure:
// 38 samples for design 0 and 318 for design 4. An unknown index gives 0.
int32_t nxdsp_resampler_delay(int32_t index) {
  const nxdsp_resampler_design_info* d = nxdsp_resampler_design(index);
  return d ? 2 * d->delay : 0;
}

namespace {

// Runs one stage over `length` input samples of `in` in pieces of at most 256 inputs,
// writing the outputs contiguously to `out` (length / factor or length x factor samples).
int32_t run_stage(nxdsp_allocator* a, const nxdsp_resampler_stage& stage, bool decimate, const float* in, float* out,
                  int32_t length) {
  const bool sizing = nxdsp_allocator_is_sizing(a);
  nxdsp_scratch_area area;
  // The coefficients and the filter element are needed for this one stage only. There is a single
  // exit, so the pop below is reached on failures too; an early return added in between would
  // leave the area pushed.
  nxdsp_scratch_push(a, &area);
  nxdsp_sample_buffer* coefficients = nullptr;
  nxdsp_sample_buffer_create(a, &coefficients, stage.tap_count, stage.factor);
  nxdsp_filter* element = nullptr;
  nxdsp_fir_decimator* d = nullptr;
  nxdsp_fir_interpolator* p = nullptr;
  if (decimate) {
    nxdsp_fir_decimate_create(a, &d, stage.tap_count, stage.factor, static_cast<int32_t>(kPiece));
    // The base pointer is formed only from a created element, so a failed creation shows up as a
    // null element in the check below.
    element = d ? &d->base : nullptr;
  } else {
    nxdsp_fir_interpolate_create(a, &p, stage.tap_count, stage.factor, static_cast<int32_t>(kPiece));
    element = p ? &p->base : nullptr;
  }
  int32_t rc = NXDSP_OK;
  if (!coefficients || !element || !nxdsp_allocator_ok(a)) {
    rc = NXDSP_NO_MEMORY;
  } else if (!sizing) {
    rc = nxdsp_sample_buffer_set(coefficients, stage.taps, stage.tap_count, stage.factor);
    if (rc == NXDSP_OK) {
      rc = decimate ? nxdsp_fir_decimate_init(d, coefficients, static_cast<int32_t>(kPiece))
                    : nxdsp_fir_interpolate_init(p, coefficients, static_cast<int32_t>(kPiece));
    }
    nxdsp_status status;
    nxdsp_status_init(&status);
    const uint32_t factor = static_cast<uint32_t>(stage.factor);
    // One element runs all the pieces, so its history carries across their borders and the result
    // matches one long run. Decimating 1024 samples by 4 takes four pieces of 256, written at
    // offsets 0, 64, 128 and 192; interpolating moves the output by done x factor instead. The
    // first failure ends the loop through rc.
    for (uint32_t done = 0; rc == NXDSP_OK && done < static_cast<uint32_t>(length);) {
      const uint32_t n = static_cast<uint32_t>(length) - done < kPiece ? static_cast<uint32_t>(length) - done : kPiece;
      float* o = decimate ? out + done / factor : out + static_cast<size_t>(done) * factor;
      nxdsp_filter_process(element, &status, in + done, o, n, 0);
      rc = static_cast<int32_t>(status.code);
      done += n;
    }
  }
  nxdsp_scratch_pop(a, &area);
  return rc;
}

}  // namespace

// Sends a unit impulse through all stages down and back up, swapping two work buffers between
// stages. *out is cleared once the arguments are accepted and set only at the very end, so a
// failure on the way leaves it null and the length 0.
int32_t nxdsp_resampler_round_trip_response(nxdsp_allocator* a, float** out, int32_t* length_out, int32_t index) {
  const nxdsp_resampler_design_info* design = nxdsp_resampler_design(index);
  if (!design || !out) return NXDSP_INVALID_ARGUMENT;
  *out = nullptr;
  if (length_out) *length_out = 0;
  const bool sizing = nxdsp_allocator_is_sizing(a);
  float* buffers[2];
  // Both buffers have the full work length because the last interpolation brings the signal back
  // to 1024 samples. They are taken before any stage pushes its scratch area, so the samples
  // outlive each stage.
  buffers[0] = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, kWorkLength, sizeof(float)));
  buffers[1] = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, kWorkLength, sizeof(float)));
  if (!buffers[0] || !buffers[1]) return NXDSP_NO_MEMORY;
  // The buffers start zeroed, so this one sample makes the whole input a unit impulse. A sizing
  // pass must not write through the pointer.
  if (!sizing) buffers[0][0] = 1.0f;
  int32_t length = kWorkLength;
  int current = 0;
  // length shrinks along with the signal, for design 3 from 1024 to 256 to 64. Each stage reads
  // only length samples, so older data further along in a reused buffer has no effect.
  for (int32_t s = 0; s < design->stage_count; ++s) {
    const int32_t rc = run_stage(a, design->stages[s], true, buffers[current], buffers[1 - current], length);
    if (rc != NXDSP_OK) return rc;
    length /= design->stages[s].factor;
    current = 1 - current;
  }
  // Walks the stages from last to first, undoing the factors in the opposite order: design 3 grows
  // from 64 to 256 to 1024.
  for (int32_t s = design->stage_count; s-- > 0;) {
    const int32_t rc = run_stage(a, design->stages[s], false, buffers[current], buffers[1 - current], length);
    if (rc != NXDSP_OK) return rc;
    length *= design->stages[s].factor;
    current = 1 - current;
  }
  // Twice the round-trip delay plus one, which puts that delay on the middle sample: design 0
  // gives 77 samples with index 38 in the middle.
  const int32_t count = 4 * design->delay + 1;
  float* response = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(count), sizeof(float)));
  if (!response) return NXDSP_NO_MEMORY;
  // Each stage runs once down and once up, so the number of swaps is even and the result ends in
  // the first buffer; using current keeps the copy right without relying on that.
  if (!sizing) std::memcpy(response, buffers[current], sizeof(float) * static_cast<size_t>(count));
  *out = response;
  if (length_out) *length_out = count;
  return NXDSP_OK;
}

// The response and its complement add up to a single 1 at the peak, so the low and high paths
// together form a pure delay. For r = {0.25, 0.5, 0.25} the result is {-0.25, 0.5, -0.25}, which
// sums to 0 and so blocks DC, as r has unit gain there.
int32_t nxdsp_complementary_filter(nxdsp_allocator* a, float** out, const float* response, int32_t count) {
  if (!out || !response || count < 1) return NXDSP_INVALID_ARGUMENT;
  *out = nullptr;
  float* c = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(count), sizeof(float)));
  if (!c) return NXDSP_NO_MEMORY;
  if (!nxdsp_allocator_is_sizing(a)) {
    int32_t peak = 0;
    for (int32_t k = 0; k < count; ++k) {
      c[k] = -response[k];
      // Compares signed values, not magnitudes, and the strict test keeps the earliest index on a
      // tie.
      if (response[k] > response[peak]) peak = k;
    }
    // Added after the loop because the peak is known only once every sample has been compared.
    c[peak] += 1.0f;
  }
  *out = c;
  return NXDSP_OK;
}

// Chains the two steps above, passing on the first error code. *length_out is written only on
// success and is otherwise left as the caller had it, while *out is null after any failure past
// the argument check.
int32_t nxdsp_resampler_highpass_design(nxdsp_allocator* a, float** out, int32_t* length_out, int32_t index) {
  if (!out) return NXDSP_INVALID_ARGUMENT;
  *out = nullptr;
  float* response = nullptr;
  int32_t length = 0;
  int32_t rc = nxdsp_resampler_round_trip_response(a, &response, &length, index);
  if (rc != NXDSP_OK) return rc;
  rc = nxdsp_complementary_filter(a, out, response, length);
  if (rc == NXDSP_OK && length_out) *length_out = length;
  return rc;
}
