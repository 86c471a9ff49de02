#!/usr/bin/env python3
"""Generates the constant data tables of src/pdf_text from Debian-packaged public sources.

Sources (all read from the installed Debian packages; see tools/pdf_tables/README.md):
  - Adobe Glyph List (glyphlist.txt, Apache-2.0, Adobe) from texlive-base:
      /usr/share/texlive/texmf-dist/fonts/map/glyphlist/glyphlist.txt
  - Named encodings (WinAnsi, MacRoman, MacExpert, Standard, PDFDoc, Symbol, ZapfDingbats) and
    the character widths of the 14 standard fonts (taken by ReportLab from Adobe's Core 14 AFM
    files), from python3-reportlab (BSD licence): reportlab/pdfbase/_fontdata_*.py
  - The CID-to-Unicode map of the Adobe-Korea1 character collection (Adobe-Korea1-UCS2,
    BSD-3-Clause, Adobe) from poppler-data: /usr/share/poppler/cMap/Adobe-Korea1/
  - The 391 standard strings of the Compact Font Format, from python3-fonttools (MIT):
      fontTools.cffLib.cffStandardStrings
  - A short list of our own: glyph names of TeX fonts, ligature and control names, and the
    ZapfDingbats code points (the Unicode Dingbats block's own correspondence).

Usage: python3 tools/pdf_tables/gen_pdf_tables.py [output-dir]   (default: src/pdf_text)
"""
import importlib.util
import os
import re
import sys

AGL = "/usr/share/texlive/texmf-dist/fonts/map/glyphlist/glyphlist.txt"
RL = "/usr/lib/python3/dist-packages/reportlab/pdfbase"
KOREA1 = "/usr/share/poppler/cMap/Adobe-Korea1/Adobe-Korea1-UCS2"

# Glyph names used by TeX fonts and a few conventional names outside the Adobe list.
EXTRA_NAMES = {
    "f_f": 0xFB00, "f_f_i": 0xFB03, "f_f_l": 0xFB04, "f_i": 0xFB01, "f_l": 0xFB02,
    "hyphen.alt": 0x2010, "ff": 0xFB00, "ffi": 0xFB03, "ffl": 0xFB04,
    "visiblespace": 0x2423, "cwm": 0x200C, "compwordmark": 0x200C, "dotlessj": 0x0237,
    "angbracketleftBig": 0x2329, "angbracketrightBig": 0x232A,
    "angbracketleft": 0x27E8, "angbracketright": 0x27E9,
    "Ifractur": 0x2111, "Rfractur": 0x211C, "uniondisplay": 0x22C3, "uniontext": 0x22C3,
    "intersectiondisplay": 0x22C2, "intersectiontext": 0x22C2,
    "integraldisplay": 0x222B, "integraltext": 0x222B, "contintegraldisplay": 0x222E,
    "contintegraltext": 0x222E, "summationdisplay": 0x2211, "summationtext": 0x2211,
    "productdisplay": 0x220F, "producttext": 0x220F, "coproductdisplay": 0x2210,
    "coproducttext": 0x2210, "logicalanddisplay": 0x2227, "logicalortext": 0x2228,
    "logicalortextdisplay": 0x2228, "logicalandtext": 0x2227,
    "asteriskmath": 0x2217, "asteriskcentered": 0x2217, "bardbl": 0x2225,
    "arrowbothv": 0x2195, "arrowdblbothv": 0x21D5, "arrownortheast": 0x2197,
    "arrownorthwest": 0x2196, "arrowsoutheast": 0x2198, "arrowsouthwest": 0x2199,
    "negationslash": 0x0338, "owner": 0x220B, "minusplus": 0x2213, "circleminus": 0x2296,
    "circleplus": 0x2295, "circlemultiply": 0x2297, "circledivide": 0x2298,
    "circledot": 0x2299, "diamondmath": 0x22C4, "latticetop": 0x22A4, "tie": 0x2040,
    "dieresis.cap": 0x00A8, "perthousandzero": 0x2030, "quoteleftreversed": 0x201B,
    "lessmuch": 0x226A, "greatermuch": 0x226B, "equivasymptotic": 0x224D,
    "follows": 0x227B, "precedes": 0x227A, "followsequal": 0x2AB0, "precedesequal": 0x2AAF,
    "similarequal": 0x2243, "turnstileleft": 0x22A2, "turnstileright": 0x22A3,
    "mapsto": 0x21A6, "triangleinv": 0x25BD, "unionmulti": 0x228E, "unionsq": 0x2294,
    "intersectionsq": 0x2293, "subsetsqequal": 0x2291, "supersetsqequal": 0x2292,
    "Ng": 0x014A, "ng": 0x014B, "slashBig": 0x2215,
}


def load_module(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(RL, name + ".py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def read_agl():
    glyphs = {}
    with open(AGL, encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, values = line.strip().split(";")
            units = values.split()
            if len(units) == 1:  # one code unit per name; sequences are left out
                glyphs[name] = int(units[0], 16)
    return glyphs


def control_names():
    names = ["NULL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT",
             "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
             "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"]
    return {"control" + n: i for i, n in enumerate(names)}


def dingbat_unit(code):
    """The Unicode Dingbats block's correspondence with the ZapfDingbats encoding."""
    special = {0x20: 0x0020, 0x25: 0x260E, 0x2A: 0x261B, 0x2B: 0x261E, 0x48: 0x2605,
               0x6C: 0x25CF, 0x6E: 0x25A0, 0x73: 0x25B2, 0x74: 0x25BC, 0x75: 0x25C6,
               0x77: 0x25D7, 0xA8: 0x2663, 0xA9: 0x2666, 0xAA: 0x2665, 0xAB: 0x2660,
               0xD5: 0x2192, 0xD6: 0x2194, 0xD7: 0x2195}
    if code in special:
        return special[code]
    if 0x21 <= code <= 0x7E:
        return 0x2700 + code - 0x20
    if 0x80 <= code <= 0x8D:
        return 0x2768 + code - 0x80
    if 0xA1 <= code <= 0xA7:
        return 0x2761 + code - 0xA1
    if 0xAC <= code <= 0xB5:
        return 0x2460 + code - 0xAC
    if 0xB6 <= code <= 0xFE:
        return 0x2776 + code - 0xB6
    raise ValueError(hex(code))


def sorted_list(table):
    return sorted(table.items(), key=lambda kv: kv[0].encode("ascii"))


def emit_glyph_array(out, cname, entries):
    out.append(f"constexpr GlyphEntry {cname}[] = {{")
    for name, unit in entries:
        out.append(f'    {{"{name}", 0x{unit:04X}}},')
    out.append("};")


def encoding_units(names, glyphs):
    units = []
    for n in names:
        units.append(glyphs.get(n, 0) if n else 0)
    assert len(units) == 256
    return units


def emit_u16_array(out, cname, units):
    out.append(f"constexpr std::uint16_t {cname}[{len(units)}] = {{")
    for i in range(0, len(units), 12):
        out.append("    " + ", ".join(f"0x{u:04X}" for u in units[i:i + 12]) + ",")
    out.append("};")


def korea1_units():
    text = open(KOREA1, encoding="latin-1").read()
    cid_to_uni = {}
    for block in re.findall(r"beginbfchar(.*?)endbfchar", text, re.S):
        for cid, uni in re.findall(r"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>", block):
            if len(uni) == 4:
                cid_to_uni[int(cid, 16)] = int(uni, 16)
    for block in re.findall(r"beginbfrange(.*?)endbfrange", text, re.S):
        for lo, hi, uni in re.findall(r"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>",
                                      block):
            if len(uni) == 4:
                for k in range(int(lo, 16), int(hi, 16) + 1):
                    cid_to_uni[k] = int(uni, 16) + k - int(lo, 16)
    top = max(cid_to_uni) + 1
    return [cid_to_uni.get(c, 0) for c in range(top)]


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "src", "pdf_text")
    agl = read_agl()
    glyphs = dict(agl)
    for name, unit in EXTRA_NAMES.items():
        glyphs.setdefault(name, unit)
    glyphs.update(control_names())
    glyphs = {n: u for n, u in glyphs.items() if not 0xD800 <= u <= 0xDFFF}

    zapf = load_module("_fontdata_enc_zapfdingbats").ZapfDingbatsEncoding
    dingbats = {"space": 0x20}
    for code, name in enumerate(zapf):
        if name and name != "space":
            dingbats[name] = dingbat_unit(code)

    header = ["// Generated by tools/pdf_tables/gen_pdf_tables.py: do not edit."]

    out = header + ["// Adobe Glyph List (Apache-2.0, Adobe) with TeX and control names of our own;",
                    "// ZapfDingbats names from ReportLab's encoding (BSD) with the Dingbats block.", ""]
    emit_glyph_array(out, "kGlyphList", sorted_list(glyphs))
    out.append("")
    emit_glyph_array(out, "kDingbatList", sorted_list(dingbats))
    write(outdir, "glyph_tables.inc", out)

    out = header + ["// Encodings from ReportLab's tables (BSD), glyph names resolved through the",
                    "// glyph list above. The undefined PDFDocEncoding codes are 0; 0x00-0x17 map",
                    "// to themselves.", ""]
    pdfdoc = encoding_units(load_module("_fontdata_enc_pdfdoc").PDFDocEncoding, glyphs)
    for i in range(0x18):
        pdfdoc[i] = i
    emit_u16_array(out, "kPdfDocEncoding", pdfdoc)
    for mod, attr, cname in [("_fontdata_enc_winansi", "WinAnsiEncoding", "kWinAnsiEncoding"),
                             ("_fontdata_enc_macroman", "MacRomanEncoding", "kMacRomanEncoding"),
                             ("_fontdata_enc_macexpert", "MacExpertEncoding", "kMacExpertEncoding"),
                             ("_fontdata_enc_standard", "StandardEncoding", "kStandardEncoding")]:
        emit_u16_array(out, cname, encoding_units(getattr(load_module(mod), attr), glyphs))
    write(outdir, "encoding_tables.inc", out)

    out = header + ["// Character widths of the 14 standard fonts (Adobe Core 14 AFM data as shipped",
                    "// by ReportLab, BSD); codes are each font's built-in encoding, -1 unencoded.", ""]
    std = load_module("_fontdata_enc_standard").StandardEncoding
    sym = load_module("_fontdata_enc_symbol").SymbolEncoding
    fonts = [("Courier-Bold", "courierbold", std), ("Courier-BoldOblique", "courierboldoblique", std),
             ("Courier-Oblique", "courieroblique", std), ("Courier", "courier", std),
             ("Helvetica-Bold", "helveticabold", std),
             ("Helvetica-BoldOblique", "helveticaboldoblique", std),
             ("Helvetica-Oblique", "helveticaoblique", std), ("Helvetica", "helvetica", std),
             ("Symbol", "symbol", sym), ("Times-Bold", "timesbold", std),
             ("Times-BoldItalic", "timesbolditalic", std), ("Times-Italic", "timesitalic", std),
             ("Times-Roman", "timesroman", std), ("ZapfDingbats", "zapfdingbats", zapf)]
    rows = []
    for font, mod, enc in fonts:
        widths = load_module("_fontdata_widths_" + mod).widths
        code_of = {n: c for c, n in enumerate(enc) if n}
        cname = "kMetrics_" + re.sub(r"[^A-Za-z]", "", font)
        out.append(f"constexpr GlyphMetric {cname}[] = {{")
        for name in sorted(widths, key=lambda n: (code_of.get(n, 999), n)):
            out.append(f'    {{{code_of.get(name, -1)}, {widths[name]}, "{name}"}},')
        out.append("};")
        rows.append((font, cname))
    out.append("constexpr StandardFont kStandardFonts[] = {")
    for font, cname in rows:
        out.append(f'    {{"{font}", {cname}, std::size({cname})}},')
    out.append("};")
    write(outdir, "metrics_tables.inc", out)

    out = header + ["// CID to Unicode of the Adobe-Korea1 collection, from Adobe's Adobe-Korea1-UCS2",
                    "// CMap (BSD-3-Clause, Adobe) as shipped by poppler-data. 0: no character.", ""]
    emit_u16_array(out, "kKorea1ToUnicode", korea1_units())
    write(outdir, "korea1_table.inc", out)

    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from fontTools.cffLib import cffStandardStrings
    out = header + ["// The standard strings of the Compact Font Format (from fontTools, MIT).", "",
                    "constexpr const char* kCffStandardStrings[] = {"]
    for i in range(0, len(cffStandardStrings), 6):
        out.append("    " + " ".join(f'"{n}",' for n in cffStandardStrings[i:i + 6]))
    out.append("};")
    write(outdir, "cff_strings.inc", out)


def write(outdir, name, lines):
    with open(os.path.join(outdir, name), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
