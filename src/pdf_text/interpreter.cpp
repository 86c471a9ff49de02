// Interprets content operators for text: positions, fonts, strings, and form XObjects.
#include "pdf_text/interpreter.h"

#include <cmath>
#include <limits>
#include <vector>

#include "pdf_text/color_space.h"
#include "pdf_text/content_lexer.h"
#include "pdf_text/glyph_text.h"

namespace sorvik::pdf_text {

namespace {

// Runs the operators of a content stream and hands each glyph's text, matrix and advance to the
// TextSink. Interpreter::run reads one operation at a time and apply changes the graphics state
// or, through show, places glyphs and moves the text matrix. A form XObject is run by a nested
// Interpreter that starts from a copy of the caller's state but shares the context, document and
// sink. A BadOperation ends just the operation that threw it, while other exceptions leave run and
// reach the caller.
struct TextState {
  FontPtr font;
  // NaN until a Tf sets it together with the font; show returns before using it while no font is
  // set.
  double size = std::numeric_limits<double>::quiet_NaN();
  double tc = 0, tw = 0, th = 1, tl = 0, ts = 0;
  Matrix tm;
};

// Copied as a whole by q and on entry to a form, so a field added here is saved and restored
// without further code.
struct GraphicsState {
  bool fill_pattern = false;
  bool stroke_pattern = false;
  std::vector<double> fill_colour, stroke_colour;
  Matrix ctm;
  TextState text;
  double line_width = 1.0;
};

// A malformed operation: skipped, the rest of the stream goes on.
struct BadOperation {};

double num(const Operation& op, std::size_t i) {
  if (i >= op.operands.size() || !op.operands[i].is_number()) throw BadOperation{};
  return op.operands[i].number();
}

const Operand& operand(const Operation& op, std::size_t i) {
  if (i >= op.operands.size()) throw BadOperation{};
  return op.operands[i];
}

Matrix six(const Operation& op) {
  // The count must be exactly six, while num on its own ignores surplus operands.
  if (op.operands.size() != 6) throw BadOperation{};
  return {num(op, 0), num(op, 1), num(op, 2), num(op, 3), num(op, 4), num(op, 5)};
}

std::string font_key(Obj font_dict, const std::string& name) {
  if (font_dict.isIndirect()) {
    auto og = font_dict.getObjGen();
    // A font reached under two names gets one key, such as "o12/0", and so is built once.
    return "o" + std::to_string(og.getObj()) + "/" + std::to_string(og.getGen());
  }
  // A page and a form may use one name for different direct dictionaries, so the content is part
  // of the key. The leading letter keeps the two kinds of key apart.
  return "d" + name + ":" + describe_object(font_dict);
}

// A font whose dictionary could not be read: its strings advance by nothing and yield nothing.
class BrokenFont : public TextFont {
 public:
  explicit BrokenFont(std::string why) : why_(std::move(why)) {}
  std::string describe() const override { return "unreadable font: " + why_; }
  double code_width(std::uint32_t) const override { return 0; }
  std::optional<CodeRead> read_code(std::string_view bytes, std::size_t& pos) const override {
    return read_single_byte(bytes, pos);
  }
  std::string code_text(std::uint32_t) const override { return {}; }

 private:
  std::string why_;
};

// Whether a control-character glyph stands for a space: as wide as half the font's own space
// or more; without a space glyph, when its advance alone would be a word gap (0.1 of the size).
bool is_space_wide(const TextFont& font, double width_per_size) {
  // With a space of 250, a control glyph of 130 counts as a space (130 >= 125) and one of 120 does
  // not. A space of width 0 says nothing and falls through to the fixed limit.
  if (auto space = font.space_width(); space && *space > 0) return width_per_size * 1000.0 >= 0.5 * *space;
  return width_per_size > 0.1;
}

// One object serves one stream. Its save stack and line matrix are its own, so an unbalanced q or
// Q inside a form cannot disturb the caller; the referenced objects must outlive it.
class Interpreter {
 public:
  Interpreter(ExtractionContext& ctx, Doc& doc, Obj resources, TextSink& sink, const GraphicsState& start)
      : ctx_(ctx), doc_(doc), resources_(resources), sink_(sink), gs_(start) {}

  void run(std::string_view content) {
    ContentLexer lexer(content);
    Operation op;
    while (lexer.next(op)) {
      // Counted before it is applied, so malformed and unknown operations count too.
      doc_.count_operation();
      try {
        apply(op);
      } catch (const BadOperation&) {
        // Too few or wrong operands: the operation has no effect.
      }
    }
  }

 private:
  void apply(const Operation& op) {
    const std::string& o = op.op;
    if (o.empty()) return;
    switch (o[0]) {
      case 'T': text_operator(op); return;
      case '\'':
        if (o.size() == 1) {
          next_line();
          show(operand(op, 0));
        }
        return;
      case '"':
        if (o.size() == 1) {
          gs_.text.tw = num(op, 0);
          gs_.text.tc = num(op, 1);
          next_line();
          show(operand(op, 2));
        }
        return;
      default: break;
    }
    if (o == "q") {
      saved_.push_back(gs_);
    } else if (o == "Q") {
      // A Q without a matching q is ignored.
      if (!saved_.empty()) {
        gs_ = std::move(saved_.back());
        saved_.pop_back();
      }
    } else if (o == "cm") {
      // The new matrix goes on the left and so acts first: under a scale of 2, a shift by 10 takes
      // x = 1 to 11 and then to 22.
      gs_.ctm = six(op) * gs_.ctm;
    } else if (o == "BT" || o == "ET") {
      gs_.text.tm = Matrix{};
      tlm_ = Matrix{};
    } else if (o == "Do") {
      draw_xobject(op);
    } else if (o == "cs" || o == "CS") {
      select_colour_space(op, o == "CS");
    } else if (o == "sc" || o == "scn" || o == "SC" || o == "SCN") {
      set_colour(op, o[0] == 'S');
    } else if (o == "w") {
      gs_.line_width = num(op, 0);
    } else if (o == "gs") {
      // Graphics-state parameter dictionaries hold nothing that moves or selects text.
    }
  }

  void text_operator(const Operation& op) {
    const std::string& o = op.op;
    TextState& t = gs_.text;
    if (o == "Tj") {
      show(operand(op, 0));
    } else if (o == "TJ") {
      show_array(operand(op, 0));
    } else if (o == "Tf") {
      select_font(op);
    } else if (o == "Td" || o == "TD") {
      if (op.operands.size() != 2) throw BadOperation{};
      double tx = num(op, 0), ty = num(op, 1);
      // TD also sets the leading: "0 -14 TD" makes tl 14, and each later T* moves down by 14.
      if (o == "TD") t.tl = -ty;
      // The move starts from the line matrix, not from tm, which show has already advanced past
      // the glyphs of the line.
      tlm_ = Matrix::translate(tx, ty) * tlm_;
      t.tm = tlm_;
    } else if (o == "T*") {
      next_line();
    } else if (o == "Tm") {
      tlm_ = six(op);
      t.tm = tlm_;
    } else if (o == "Tc") {
      t.tc = num(op, 0);
    } else if (o == "Tw") {
      t.tw = num(op, 0);
    } else if (o == "TL") {
      t.tl = num(op, 0);
    } else if (o == "Ts") {
      t.ts = num(op, 0);
    } else if (o == "Tz") {
      t.th = num(op, 0) / 100.0;
    }
  }

  void next_line() {
    tlm_ = Matrix::translate(0, -gs_.text.tl) * tlm_;
    gs_.text.tm = tlm_;
  }

  void select_font(const Operation& op) {
    const Operand& name = operand(op, 0);
    if (name.kind != Operand::Kind::Name) throw BadOperation{};
    gs_.text.size = num(op, 1);
    gs_.text.font = font_for(name.bytes);
  }

  FontPtr font_for(const std::string& name) {
    auto fonts = doc_.dictionary(resources_, "Font");
    // A null font makes show return at once, so text under a missing font gives nothing and does
    // not move.
    if (!fonts) return nullptr;
    Obj dict = doc_.entry(*fonts, name);
    if (!dict.isDictionary()) return nullptr;
    std::string key = font_key(dict, name);
    if (auto it = ctx_.font_cache.find(key); it != ctx_.font_cache.end()) return it->second;
    FontPtr font;
    try {
      font = make_font(doc_, dict);
    } catch (const Abort& e) {
      font = std::make_shared<BrokenFont>(e.what());
    }
    ctx_.font_cache.emplace(std::move(key), font);
    return font;
  }

  void show_array(const Operand& arr) {
    if (arr.kind != Operand::Kind::Array) return;
    for (const Operand& item : arr.items) {
      if (item.kind == Operand::Kind::String) {
        show(item);
      } else if (item.is_number()) {
        // The number is in thousandths of the font size and is subtracted: -250 at size 12 and
        // full scale moves 0.25 * 12 = 3 forward.
        double tx = -(item.number() / 1000.0) * gs_.text.size * gs_.text.th;
        gs_.text.tm.e += tx * gs_.text.tm.a;
        gs_.text.tm.f += tx * gs_.text.tm.b;
      }
    }
  }

  void show(const Operand& str) {
    if (str.kind != Operand::Kind::String) throw BadOperation{};
    TextState& t = gs_.text;
    if (!t.font) return;  // no font selected: nothing can be read from the string
    // Set for each string, so every string item of a TJ array sets it again.
    sink_.at_word_start = true;
    std::size_t pos = 0;
    const std::string& bytes = str.bytes;
    while (auto code = t.font->read_code(bytes, pos)) {
      // Scaling and rise act first, then the text matrix, then the page matrix. The font size is
      // not in the product; place_char gets it separately.
      Matrix trm = Matrix{t.th, 0, 0, 1, 0, t.ts} * t.tm * gs_.ctm;
      double w0 = t.font->code_width(code->code) / 1000.0;
      // Word spacing belongs to the one-byte code 32 alone; a two-byte code 32 gets character
      // spacing only.
      double spacing = (code->code == 32 && code->length == 1) ? t.tc + t.tw : t.tc;
      std::string text = t.font->code_text(code->code);
      // The test comes first because is_space_wide may have to search the font for its space.
      if (needs_cleaning(text)) text = clean_glyph_text(text, is_space_wide(*t.font, w0));
      sink_.place_char(trm, w0, spacing, t.size, text);
      // Spacing is not multiplied by the size, but the horizontal scale applies to both: width 0.5
      // at size 12 with spacing 1 moves 7 at full scale and 3.5 at half. The glyph is placed
      // before this step, since trm is its starting point.
      double tx = (w0 * t.size + spacing) * t.th;
      t.tm = Matrix::translate(tx, 0) * t.tm;
    }
  }

  void draw_xobject(const Operation& op) {
    // Past either limit the form is left out without an error. With a depth limit of 1, a page can
    // draw a form but that form can draw none.
    if (ctx_.form_depth >= doc_.limits().max_form_depth || ctx_.form_count >= doc_.limits().max_form_count) return;
    // Counted before the name is looked up, so images and missing XObjects use up the count as
    // well.
    ++ctx_.form_count;
    const Operand& name = operand(op, 0);
    if (name.kind != Operand::Kind::Name) throw BadOperation{};
    auto xobjects = doc_.dictionary(resources_, "XObject");
    if (!xobjects) return;
    Obj xobj = doc_.entry(*xobjects, name.bytes);
    if (!xobj.isStream()) return;
    Obj dict = xobj.getDict();
    // Images and PostScript XObjects hold no content operators.
    auto subtype = name_of(doc_.entry(dict, "Subtype"));
    // An XObject without a Subtype is still run as a form.
    if (subtype && *subtype != "Form") return;
    // A form without its own Resources uses those of the stream that draws it.
    Obj form_resources = resources_;
    if (auto r = doc_.dictionary(dict, "Resources")) form_resources = *r;
    // A copy, so nothing the form changes in the state comes back to the caller.
    GraphicsState start = gs_;
    if (auto m = doc_.number_array(doc_.entry(dict, "Matrix")); m && m->size() == 6) {
      start.ctm = Matrix{(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5]} * gs_.ctm;
    }
    std::string content = doc_.stream_bytes(xobj);
    ++ctx_.form_depth;
    try {
      Interpreter inner(ctx_, doc_, form_resources, sink_, start);
      inner.run(content);
    } catch (...) {
      // ctx outlives the page: if an Abort left the depth raised, later pages would reach the
      // limit too early.
      --ctx_.form_depth;
      throw;
    }
    --ctx_.form_depth;
  }

  void select_colour_space(const Operation& op, bool stroke) {
    const Operand& name = operand(op, 0);
    if (name.kind != Operand::Kind::Name) throw BadOperation{};
    bool pattern = false;
    try {
      pattern = build_color_space(doc_, resources_, name.bytes).kind == ColorSpace::Kind::Pattern;
    } catch (const Abort&) {
      // An unreadable colour space changes no text: treat it as a plain device space.
    }
    (stroke ? gs_.stroke_pattern : gs_.fill_pattern) = pattern;
  }

  void set_colour(const Operation& op, bool stroke) {
    std::vector<double>& colour = stroke ? gs_.stroke_colour : gs_.fill_colour;
    if (stroke ? gs_.stroke_pattern : gs_.fill_pattern) {
      colour.clear();
      return;
    }
    // Collected aside first, so a wrong operand leaves the old colour whole.
    std::vector<double> values;
    for (const Operand& v : op.operands) {
      if (v.kind == Operand::Kind::Name) continue;  // a pattern name after the components
      if (!v.is_number()) throw BadOperation{};
      values.push_back(v.number());
    }
    colour = std::move(values);
  }

  ExtractionContext& ctx_;
  Doc& doc_;
  Obj resources_;
  TextSink& sink_;
  GraphicsState gs_;
  std::vector<GraphicsState> saved_;
  // Start of the current text line, from which Td, TD and T* are measured; Tm replaces it.
  Matrix tlm_;
};

}  // namespace

void process_content_stream(ExtractionContext& ctx, Doc& doc, std::string_view content, Obj resources,
                            TextSink& sink) {
  // A page starts from an identity matrix and default state; the flip to top-down coordinates is
  // held in the sink.
  Interpreter interp(ctx, doc, resources, sink, GraphicsState{});
  interp.run(content);
}

}  // namespace sorvik::pdf_text
