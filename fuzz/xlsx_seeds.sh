#!/usr/bin/env bash
# Writes a small seed corpus of workbooks for fuzz_xlsx into the directory given (default
# fuzz/corpus-xlsx). Members are stored, not deflated, so mutations reach the XML.
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/corpus-xlsx}")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rel=http://schemas.openxmlformats.org/officeDocument/2006/relationships
main=http://schemas.openxmlformats.org/spreadsheetml/2006/main

# seed NAME WORKBOOK_PR SHEET1 SHEET2
seed() {
  local dir="$work/$1"
  mkdir -p "$dir/_rels" "$dir/xl/_rels" "$dir/xl/worksheets"
  cat >"$dir/_rels/.rels" <<XML
<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="$rel/officeDocument" Target="xl/workbook.xml"/></Relationships>
XML
  cat >"$dir/xl/workbook.xml" <<XML
<?xml version="1.0"?><workbook xmlns="$main" xmlns:r="$rel">$2<sheets><sheet name="One" sheetId="1" r:id="rId1"/><sheet name="Two" sheetId="2" r:id="rId2"/></sheets></workbook>
XML
  cat >"$dir/xl/_rels/workbook.xml.rels" <<XML
<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="$rel/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="$rel/worksheet" Target="/xl/worksheets/sheet2.xml"/><Relationship Id="rId3" Type="$rel/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId4" Type="$rel/styles" Target="styles.xml"/></Relationships>
XML
  cat >"$dir/xl/sharedStrings.xml" <<XML
<?xml version="1.0"?><sst xmlns="$main" count="3"><si><t>kavroId</t></si><si><t>name</t></si><si><r><t>Ri</t></r><r><t>ch_x000D_</t></r><rPh><t>x</t></rPh></si></sst>
XML
  cat >"$dir/xl/styles.xml" <<XML
<?xml version="1.0"?><styleSheet xmlns="$main"><numFmts><numFmt numFmtId="164" formatCode="00000000000"/><numFmt numFmtId="165" formatCode="yyyy-mm-dd hh:mm:ss.00 AM/PM"/><numFmt numFmtId="166" formatCode="#,##0.00;[Red](#,##0.00);&quot;zero&quot;"/><numFmt numFmtId="167" formatCode="[&gt;=100][\$€-407]0.0E+00;##0.0E+0"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/><xf numFmtId="167"/><xf numFmtId="10"/><xf numFmtId="49"/><xf numFmtId="46"/></cellXfs></styleSheet>
XML
  echo "<?xml version=\"1.0\"?><worksheet xmlns=\"$main\"><sheetData>$3</sheetData></worksheet>" \
    >"$dir/xl/worksheets/sheet1.xml"
  echo "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"$main\"><x:sheetData>$4</x:sheetData></x:worksheet>" \
    >"$dir/xl/worksheets/sheet2.xml"
  rm -f "$out/$1.xlsx"
  (cd "$dir" && zip -q -0 -X -r "$out/$1.xlsx" .)
}

rows='<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"><c r="A2" s="1"><v>1234567</v></c><c r="C2" t="s"><v>2</v></c></row><row r="4"><c r="A4" s="2"><v>45306.5</v></c><c r="B4" s="3"><v>-1234.5</v></c><c r="D4" s="4"><v>12345</v></c></row>'
more='<x:row><x:c t="inlineStr"><x:is><x:t>inline</x:t></x:is></x:c><x:c t="b"><x:v>1</x:v></x:c><x:c t="e"><x:v>#N/A</x:v></x:c><x:c s="5"><x:v>0.25</x:v></x:c><x:c s="6"><x:v>12345678901</x:v></x:c><x:c s="7"><x:v>1.5</x:v></x:c></x:row>'
seed basic '' "$rows" "$more"
seed date1904 '<workbookPr date1904="1"/>' "$more" "$rows"
seed general '' '<row><c><v>1.2345678901E+10</v></c><c><v>0.30000000000000004</v></c><c><v>1E-7</v></c><c t="str"><f>A1</f><v>x</v></c></row>' ''
echo "seeds in $out"
