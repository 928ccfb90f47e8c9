#!/usr/bin/env bash
# Draws the application's icons with ImageMagick and writes every file the build and the bundle
# name. Run it from anywhere; the output goes beside this script. The files are committed, so the
# build does not need ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"

SLATE='#24313a'
TEAL='#35b7a6'
GREY='#d3dbe0'
ORANGE='#f08a3c'
LIGHT='#eef4f6'
# Same bytes on every run: no time stamps in the files.
PNG_OUT=(-define png:exclude-chunks=date,time,tEXt,zTXt +set date:create +set date:modify -strip)

# The application icon: a dark slate rounded square, four corner brackets (top-left teal, top-right
# and bottom-left light grey, bottom-right orange) around a small centre diamond.
app_icon() { # size file
  local s=$1 out=$2
  convert -size 512x512 xc:none \
    -fill "$SLATE" -draw "roundrectangle 16,16 495,495 92,92" \
    -fill none -strokewidth 34 -draw "stroke-linecap round stroke-linejoin round \
      stroke '$TEAL' polyline 138,214 138,138 214,138 \
      stroke '$GREY' polyline 298,138 374,138 374,214 \
      stroke '$GREY' polyline 138,298 138,374 214,374 \
      stroke '$ORANGE' polyline 374,298 374,374 298,374" \
    -stroke none -fill "$LIGHT" -draw "polygon 256,210 302,256 256,302 210,256" \
    -resize "${s}x${s}" "${PNG_OUT[@]}" "PNG32:$out"
}

# The 32 x 32 default icon, drawn pixel by pixel: its four corners are cut by 6 pixels each.
small_icon() {
  convert -size 32x32 xc:"$SLATE" +antialias \
    -fill "$TEAL" -draw "rectangle 7,7 8,13" -draw "rectangle 7,7 13,8" \
    -fill "$GREY" -draw "rectangle 18,7 24,8" -draw "rectangle 23,7 24,13" \
    -draw "rectangle 7,18 8,24" -draw "rectangle 7,23 13,24" \
    -fill "$ORANGE" -draw "rectangle 23,18 24,24" -draw "rectangle 18,23 24,24" \
    -fill "$LIGHT" -draw "polygon 15.5,12 19,15.5 15.5,19 12,15.5" \
    -alpha set -fill none \
    -draw "color 0,0 point" -draw "color 1,0 point" -draw "color 2,0 point" -draw "color 0,1 point" -draw "color 1,1 point" -draw "color 0,2 point" \
    -draw "color 31,0 point" -draw "color 30,0 point" -draw "color 29,0 point" -draw "color 31,1 point" -draw "color 30,1 point" -draw "color 31,2 point" \
    -draw "color 0,31 point" -draw "color 1,31 point" -draw "color 2,31 point" -draw "color 0,30 point" -draw "color 1,30 point" -draw "color 0,29 point" \
    -draw "color 31,31 point" -draw "color 30,31 point" -draw "color 29,31 point" -draw "color 31,30 point" -draw "color 30,30 point" -draw "color 31,29 point" \
    "${PNG_OUT[@]}" PNG32:32x32.png
  convert 32x32.png -depth 8 rgba:32x32.rgba
}

# A tool icon: a rounded tile in the tool's colour with its sign in white.
tool_icon() { # file colour draw...
  local out=$1 colour=$2
  shift 2
  convert -size 512x512 xc:none -fill "$colour" -draw "roundrectangle 24,24 487,487 104,104" \
    -fill white -stroke white "$@" -resize 128x128 "${PNG_OUT[@]}" "PNG32:$out"
}

app_icon 512 icon.png
app_icon 128 128x128.png
app_icon 256 128x128@2x.png
small_icon

# SSH: a prompt and a cursor.
tool_icon tools/ssh.png '#317d76' -fill none -strokewidth 40 \
  -draw "stroke-linecap round stroke-linejoin round polyline 150,170 250,256 150,342" \
  -stroke none -fill white -draw "roundrectangle 270,316 380,352 14,14"
# Database: a cylinder of three discs.
tool_icon tools/database.png '#b54f49' -fill none -strokewidth 30 \
  -draw "ellipse 256,150 110,42 0,360" \
  -draw "ellipse 256,256 110,42 0,180" \
  -draw "ellipse 256,362 110,42 0,180" \
  -draw "line 146,150 146,362" -draw "line 366,150 366,362"
# Markdown: the letter M and a down arrow.
tool_icon tools/markdown.png '#b8731f' -fill none -strokewidth 34 \
  -draw "stroke-linecap round stroke-linejoin round polyline 120,350 120,170 190,250 260,170 260,350" \
  -draw "stroke-linecap round stroke-linejoin round polyline 350,170 350,340" \
  -draw "stroke-linecap round stroke-linejoin round polyline 310,300 350,345 390,300"

convert icon.png -define icon:auto-resize=256,128,64,48,32,16 icon.ico

# icon.icns: the 128, 256 and 512 pictures as PNG entries.
icns_entry() { # type file
  perl -e 'my ($t, $f) = @ARGV; open my $h, "<:raw", $f or die; local $/; my $d = <$h>;
           print $t, pack("N", length($d) + 8), $d;' "$1" "$2"
}
{
  icns_entry ic07 128x128.png
  icns_entry ic08 128x128@2x.png
  icns_entry ic09 icon.png
} > icon.icns.body
perl -e 'my $n = -s $ARGV[0]; print "icns", pack("N", $n + 8);' icon.icns.body > icon.icns
cat icon.icns.body >> icon.icns
rm icon.icns.body
echo "icons written to $(pwd)"
