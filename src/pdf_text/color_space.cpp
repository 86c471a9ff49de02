// Reading colour-space definitions and the tint-transform functions of Separation spaces.
#include "pdf_text/color_space.h"

namespace sorvik::pdf_text {

namespace {

// The first three elements are taken and further ones are ignored, so an array of four numbers
// passes while one of two aborts. The length is checked before the loop so that each getArrayItem
// index exists.
std::vector<double> three_numbers(Obj arr) {
  if (!arr.isArray()) abort_with("wrong type");
  if (arr.getArrayNItems() < 3) abort_with("too few numbers");
  std::vector<double> out;
  for (int i = 0; i < 3; ++i) {
    Obj v = arr.getArrayItem(i);
    if (!is_number(v)) abort_with("wrong type");
    out.push_back(v.getNumericValue());
  }
  return out;
}

// cs.kind must be set before the call, because it decides which keys are read. WhitePoint is
// required for all three families; a missing Gamma, Matrix or Range leaves its has_ flag false and
// its vector empty.
void read_calibrated(Doc& doc, ColorSpace& cs, Obj dict) {
  Obj wp = doc.entry(dict, "WhitePoint");
  if (wp.isNull()) abort_with("WhitePoint");
  cs.white_point = three_numbers(wp);
  Obj gamma = doc.entry(dict, "Gamma");
  if (cs.kind == ColorSpace::Kind::CalGray) {
    // A CalGray gamma is one number, kept as a one-element vector so that it shares the field with
    // the three-element CalRGB gamma. A value of another type is passed over, not treated as a
    // fault.
    if (is_number(gamma)) {
      cs.gamma = {gamma.getNumericValue()};
      cs.has_gamma = true;
    }
  } else if (cs.kind == ColorSpace::Kind::CalRGB && gamma.isArray()) {
    cs.gamma = three_numbers(gamma);
    cs.has_gamma = true;
  }
  if (cs.kind == ColorSpace::Kind::CalRGB) {
    // number_array gives nullopt for a missing or non-array value, so has_matrix stays false then.
    // An array holding a non-number aborts. The length is kept as found, so has_matrix says
    // nothing about how many entries there are.
    if (auto m = doc.number_array(doc.entry(dict, "Matrix"))) {
      cs.matrix = *m;
      cs.has_matrix = true;
    }
  }
  if (cs.kind == ColorSpace::Kind::Lab) {
    Obj range = doc.entry(dict, "Range");
    if (range.isArray()) {
      // Lab needs two minimum and maximum pairs, hence four numbers. A Range that is present but
      // short aborts, while an absent one is accepted.
      if (range.getArrayNItems() < 4) abort_with("too few numbers in Range");
      for (int i = 0; i < 4; ++i) cs.range.push_back(as_number(range.getArrayItem(i)));
      cs.has_range = true;
    }
  }
}

// nullopt means that the family is not a calibrated one, which is no fault in itself: from_array
// and alternate_space then go on to test the other family names.
std::optional<ColorSpace::Kind> calibrated_family(const std::string& family) {
  if (family == "CalGray") return ColorSpace::Kind::CalGray;
  if (family == "CalRGB") return ColorSpace::Kind::CalRGB;
  if (family == "Lab") return ColorSpace::Kind::Lab;
  return std::nullopt;
}

// The null test comes first because number_array returns nullopt both for a missing value and for
// one of the wrong type. Testing separately lets the abort message name the missing key.
std::vector<double> required_numbers(Doc& doc, Obj dict, const char* key) {
  Obj v = doc.entry(dict, key);
  if (v.isNull()) abort_with(key);
  auto nums = doc.number_array(v);
  if (!nums) abort_with("wrong type");
  return *nums;
}

// Parses the parameters of a tint function without evaluating it. Types 0 and 4 carry their data
// in a stream and abort on a plain dictionary; types 2 and 3 accept either form.
std::shared_ptr<TintTransform> read_function(Doc& doc, Obj fn) {
  if (!fn.isStream() && !fn.isDictionary()) abort_with("function is neither a stream nor a dictionary");
  // A stream is not itself a dictionary to qpdf, so doc.entry would return null for each key if it
  // were given the stream instead of its dictionary.
  Obj dict = fn.isStream() ? fn.getDict() : fn;
  Obj type = doc.entry(dict, "FunctionType");
  if (type.isNull()) abort_with("FunctionType");
  if (!type.isInteger()) abort_with("wrong type");
  auto t = std::make_shared<TintTransform>();
  switch (type.getIntValue()) {
    case 0: {
      if (!fn.isStream()) abort_with("sampled function must be a stream");
      t->kind = TintTransform::Kind::Sampled;
      // Range has to be read before the end of this case, where it becomes the default for Decode.
      t->range = required_numbers(doc, dict, "Range");
      t->domain = required_numbers(doc, dict, "Domain");
      t->data = doc.stream_bytes(fn);
      Obj size = doc.entry(dict, "Size");
      if (size.isNull()) abort_with("Size");
      if (!size.isArray()) abort_with("wrong type");
      for (int i = 0; i < size.getArrayNItems(); ++i) {
        Obj s = size.getArrayItem(i);
        if (!s.isInteger()) abort_with("wrong type");
        t->size.push_back(s.getIntValue());
      }
      Obj bps = doc.entry(dict, "BitsPerSample");
      if (bps.isNull()) abort_with("BitsPerSample");
      if (!bps.isInteger()) abort_with("wrong type");
      t->bits_per_sample = bps.getIntValue();
      if (auto enc = doc.number_array(doc.entry(dict, "Encode"))) {
        t->encode = *enc;
      } else {
        // The default Encode maps each input onto the full run of sample indexes, from 0 to Size -
        // 1. A Size of [4 3] gives {0, 3, 0, 2}. It depends on the Size loop above having
        // finished.
        for (auto s : t->size) t->encode.insert(t->encode.end(), {0.0, static_cast<double>(s - 1)});
      }
      // Without a Decode array the samples are spread over the output range itself, so Range is
      // copied.
      if (auto dec = doc.number_array(doc.entry(dict, "Decode"))) t->decode = *dec;
      else t->decode = t->range;
      return t;
    }
    case 2: {
      t->kind = TintTransform::Kind::Exponential;
      // C0 and C1 are optional. No default is filled in here; the has_ flags tell a reader of the
      // struct whether the array was present. The comma joins both assignments under the one if.
      if (auto c0 = doc.number_array(doc.entry(dict, "C0"))) t->c0 = *c0, t->has_c0 = true;
      if (auto c1 = doc.number_array(doc.entry(dict, "C1"))) t->c1 = *c1, t->has_c1 = true;
      Obj n = doc.entry(dict, "N");
      if (n.isNull()) abort_with("N");
      if (!is_number(n)) abort_with("wrong type");
      t->n = n.getNumericValue();
      return t;
    }
    // For a stitching function just the kind is recorded; its parts and bounds are not read, so
    // domain, range and data stay empty.
    case 3:
      t->kind = TintTransform::Kind::Stitching;
      return t;
    case 4:
      if (!fn.isStream()) abort_with("type 4 functions should be streams");
      t->kind = TintTransform::Kind::Calculator;
      // The calculator program is kept as undecoded text, with no check of its syntax here.
      t->data = doc.stream_bytes(fn);
      return t;
    default:
      // abort_with is declared noreturn, which is why no return follows the switch.
      abort_with("unhandled function type " + std::to_string(type.getIntValue()));
  }
}

// Shared by from_array and alternate_space. The profile is element 1, after the family name, and
// its bytes count against the stream limits through stream_bytes.
ColorSpace icc_based(Doc& doc, Obj arr) {
  if (arr.getArrayNItems() < 2) abort_with("index out of range in colour space");
  Obj profile = arr.getArrayItem(1);
  if (!profile.isStream()) abort_with("ICCBased profile is not a stream");
  ColorSpace cs;
  cs.kind = ColorSpace::Kind::ICCBased;
  cs.profile = doc.stream_bytes(profile);
  return cs;
}

ColorSpace calibrated(Doc& doc, Obj arr, ColorSpace::Kind kind) {
  if (arr.getArrayNItems() < 2) abort_with("index out of range in colour space");
  Obj dict = arr.getArrayItem(1);
  // The dictionary must be written directly in the array; a reference to one aborts even when its
  // target is a dictionary.
  if (dict.isIndirect() || !dict.isDictionary()) abort_with("second arg must be a dict");
  ColorSpace cs;
  cs.kind = kind;
  read_calibrated(doc, cs, dict);
  return cs;
}

// Accepts fewer spaces than from_array: three device names, the calibrated families and ICCBased.
// Separation aborts here, so an alternate cannot have an alternate of its own and a document
// cannot drive this into recursion.
std::shared_ptr<ColorSpace> alternate_space(Doc& doc, Obj alt) {
  auto cs = std::make_shared<ColorSpace>();
  if (auto n = name_of(alt)) {
    if (*n == "DeviceGray") cs->kind = ColorSpace::Kind::DeviceGray;
    else if (*n == "DeviceRGB") cs->kind = ColorSpace::Kind::DeviceRGB;
    else if (*n == "DeviceCMYK") cs->kind = ColorSpace::Kind::DeviceCMYK;
    else abort_with("unexpected color space name");
    return cs;
  }
  if (alt.isArray()) {
    if (alt.getArrayNItems() < 1) abort_with("index out of range in colour space");
    auto family = name_of(alt.getArrayItem(0));
    if (!family) abort_with("first arg must be a name");
    if (auto kind = calibrated_family(*family)) *cs = calibrated(doc, alt, *kind);
    else if (*family == "ICCBased") *cs = icc_based(doc, alt);
    else abort_with("Unexpected color space name");
    return cs;
  }
  abort_with("Alternate space should be name or array " + describe_object(alt));
}

// Chooses the reader by the family name in element 0. The device families, Pattern, DeviceN and
// Indexed return with just their kind set. res_name serves the abort message alone.
ColorSpace from_array(Doc& doc, Obj arr, const std::string& res_name) {
  if (arr.getArrayNItems() < 1) abort_with("index out of range in colour space");
  auto family = name_of(arr.getArrayItem(0));
  if (!family) abort_with("first arg must be a name");
  ColorSpace cs;
  // A fresh ColorSpace already has kind DeviceGray, so it is returned as it stands.
  if (*family == "DeviceGray") return cs;
  if (*family == "DeviceRGB") return cs.kind = ColorSpace::Kind::DeviceRGB, cs;
  if (*family == "DeviceCMYK") return cs.kind = ColorSpace::Kind::DeviceCMYK, cs;
  if (*family == "Pattern") return cs.kind = ColorSpace::Kind::Pattern, cs;
  if (*family == "DeviceN") return cs.kind = ColorSpace::Kind::DeviceN, cs;
  // Indexed colours never touch the text; its base and lookup table are not read.
  if (*family == "Indexed") return cs.kind = ColorSpace::Kind::Indexed, cs;
  if (auto kind = calibrated_family(*family)) return calibrated(doc, arr, *kind);
  if (*family == "ICCBased") return icc_based(doc, arr);
  if (*family == "Separation") {
    // The four elements are the family, the colorant, the alternate space and the tint function;
    // checking the count here covers the reads of indexes 1 to 3 below.
    if (arr.getArrayNItems() < 4) abort_with("index out of range in colour space");
    Obj colorant = arr.getArrayItem(1);
    auto cname = name_of(colorant);
    if (!cname || colorant.isIndirect()) abort_with("second arg must be a name");
    cs.kind = ColorSpace::Kind::Separation;
    cs.colorant = text_string_to_utf8(*cname);
    cs.alternate = alternate_space(doc, arr.getArrayItem(2));
    cs.tint = read_function(doc, arr.getArrayItem(3));
    return cs;
  }
  abort_with("color_space " + res_name + " " + *family + " " + describe_object(arr));
}

}  // namespace

// The three device names and Pattern are settled before the resources are looked at, so a resource
// entry under one of those names is not consulted. Any other name must be found in the ColorSpace
// dictionary, or the extraction aborts.
ColorSpace build_color_space(Doc& doc, Obj resources, const std::string& name) {
  ColorSpace cs;
  if (name == "DeviceGray") return cs;
  if (name == "DeviceRGB") return cs.kind = ColorSpace::Kind::DeviceRGB, cs;
  if (name == "DeviceCMYK") return cs.kind = ColorSpace::Kind::DeviceCMYK, cs;
  if (name == "Pattern") return cs.kind = ColorSpace::Kind::Pattern, cs;
  Obj spaces = doc.entry(resources, "ColorSpace");
  if (spaces.isNull()) abort_with("ColorSpace");
  if (!spaces.isDictionary()) abort_with("wrong type");
  Obj entry = doc.entry(spaces, name);
  if (entry.isNull()) abort_with("missing colorspace " + name);
  // A resource name may stand for a device space by mapping to another name instead of an array.
  if (auto n = name_of(entry)) {
    if (*n == "DeviceRGB") return cs.kind = ColorSpace::Kind::DeviceRGB, cs;
    if (*n == "DeviceGray") return cs;
    abort_with("unexpected colour space name " + *n);
  }
  if (entry.isArray()) return from_array(doc, entry, name);
  abort_with("unexpected colour space " + describe_object(entry));
}

}  // namespace sorvik::pdf_text
