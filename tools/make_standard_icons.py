#!/usr/bin/env python3
"""Makes the standard icon set: resources/icons/<name>.bmp, the packing order (order.txt) and the
list of where each image comes from (SOURCES.txt).

Run by hand (the images are committed; a build needs no icon package):
    apt-get install tango-icon-theme
    python3 tools/make_standard_icons.py [--tango /usr/share/icons/Tango] [--out resources/icons]

Images come from the Tango icon theme (Debian package tango-icon-theme, public domain; its
copyright file is kept beside the icons as COPYRIGHT.tango) where a fitting icon exists, tinted or
with a small Tango emblem in a corner where the name asks for a variant, and are drawn here
otherwise. Sizes: the six png_* icons 32 x 32, the two *-24 icons 24 x 24, the rest 16 x 16.

Depths: Tango-based icons are 32-bit BMPs with alpha. Drawn icons are 24-bit, 8-bit or 4-bit
(palette) on a key colour: the bottom-left pixel is always the key and no drawn pixel has its
colour, so a reader that keys transparency on that pixel gets exactly the drawing.
"""
import argparse
import math
import os
import shutil
import struct
import sys
import zlib

# ---- the names, in archive order

NAMES = """
png_error_red_32 png_information_blue_32 png_question_green_32 png_question_red_32 png_SaveQuestion
png_ExitQuestion sb_std_new sb_std_add sb_std_delete sb_std_cancel sb_std_help sb_std_modify sb_std_ok
sb_std_accept sb_std_stop sb_std_no sb_std_undo sb_std_redo sb_std_open sb_std_open_blue
sb_std_open_execute sb_std_save sb_std_save_blue sb_std_save_as sb_std_exit sb_std_on sb_std_off
sb_std_cut sb_std_copy sb_std_paste sb_std_select_all sb_std_remove sb_std_article
sb_std_article_inactive sb_std_article_properties sb_std_users sb_std_user_alone sb_std_refresh
sb_std_discussion sb_std_validation sb_std_morvane sb_std_info sb_std_doc_info sb_std_back
sb_std_forward sb_std_pointer sb_std_pan sb_std_extents sb_std_execute sb_std_execute_doc
sb_std_zoom_in sb_std_zoom_out sb_std_zoom_all sb_std_zoom_page sb_std_desktop sb_std_doc_pdf
sb_std_mail sb_std_mail_new sb_std_mail_reply sb_std_bookmarks sb_std_favourites sb_std_colors
sb_std_earth sb_engrenage sb_agence sb_mail_info_mail sb_mail_info_edit sb_mail_info_info
sb_mail_info_attention sb_mail_info_key sb_std_print sb_std_printpreview sb_std_printersetup
sb_std_fax sb_std_export sb_std_grid sb_std_barchart sb_chart_stat sb_chart_table
sb_chart_henry_curve sb_std_tree sb_std_lock_closed sb_std_lock_open sb_std_primary_key
sb_std_filter sb_std_filter_group sb_std_find sb_std_goto sb_std_goto_view sb_std_goto_edit
sb_std_goto_add sb_std_goto_del sb_std_calculator sb_std_consult sb_std_edit sb_std_display_bigicons
sb_std_display_detail sb_std_display_list sb_std_display_smallicons sb_std_display_stateicons
sb_std_doc_linked_from sb_std_doc_linked_to sb_std_doc_versions sb_std_folder sb_std_folder_open
sb_std_folder_up sb_std_properties sb_std_properties2 sb_std_options sb_std_logigramme sb_std_text
sb_std_newbox sb_std_calendar sb_std_config sb_std_checklist sb_equip_edit sb_equip_search
sb_temperature sb_light sb_crosslights sb_stop sb_no_way sb_hand_ok sb_select_square sb_approbation
sb_doc_state_retire sb_restrict sb_Under_Construction sb_container sb_container_out
sb_cont_add_item sb_cont_add_lot sb_lot sb_etiquette sb_copy_blue sb_document sb_doc_rawdoc
sb_doc_color sb_doc_script sb_doc_text sb_doc_folio sb_doc_formular sb_doc_view sb_doc_sql
sb_std_decimals_more sb_std_decimals_less sb_sum sb_align_left sb_align_center sb_align_right
sb_align_top sb_align_middle sb_align_bottom sb_sort_asc sb_sort_desc sb_arrow_up sb_arrow_up_dbl
sb_arrow_up_curveright sb_arrow_down sb_arrow_down_dbl sb_arrow_left sb_arrow_left_dbl
sb_arrow_right sb_arrow_right_dbl sb_arrow2_left sb_arrow2_right sb_arrow3_up sb_arrow3_down
sb_arrow_transfert sb_draw_textarea sb_draw_rectangle sb_draw_line sb_draw_picture sb_draw_arrow
sb_draw_link sb_draw_ellipse sb_draw_sendtoback sb_draw_bringtofront sb_draw_clock sb_draw_button
sb_draw_gauge sb_draw_statviewer sb_draw_customarea sb_font_smaller sb_font_bigger sb_font_bold
sb_font_underline sb_font_italic sb_font_select sb_task_infos sb_note sb_note_delete sb_note_edit
sb_note_new sb_note_many sb_comment_add sb_comment_edit sb_home sb_truck sb_barcode sb_bullets
sb_wizard sb_help_round sb_help_hint sb_help_lozange sb_help_bulle sb_help_pointer sb_compile1
sb_compile2 sb_play_play sb_play_pause sb_play_stop sb_line_highlight sb_statsource
sb_statsource_csv sb_statsource_pln sb_statsource_sql sb_statsource_trs sb_statsource_doc_access
sb_statsource_xlist sb_opc_data sb_opc_ae sb_plus sb_minus sb_grid_row_delete sb_grid_row_insert
sb_grid_transpose sb_grid_column_width sb_grid_span sb_column sb_copy_down sb_copy_right sb_brush
sb_step_into sb_step_over sb_step_out sb_step_cursor sb_gauge_circular sb_table_wizard
sb_borders_top sb_borders_all sb_borders_bottom sb_borders_centercross sb_borders_centerhoriz
sb_borders_centervert sb_borders_left sb_borders_none sb_borders_outer sb_borders_right
sb_borders_edit sb_borders_leftright sb_borders_topbottom sb_print_single sb_print_range sb_coffee
sb_chemical sb_orchestra sb_gear sb_gti sb_gti_panel sb_grid sb_chip sb_partener sb_time sb_camera
sb_yinyang sb_attachment_small sb_attachment sb_link sb_link_service sb_macro sb_extract sb_number
sb_type sb_tree_classif sb_key_word sb_writer sb_bool_and sb_bool_or sb_bool_xor sb_bool_negative
sb_mask_user sb_mask_mail sb_mask_attachment sb_sign-in-16 sb_sign-out-16 sb_sign-in-24
sb_sign-out-24
""".split()

# ---- colours (the 16 colours of the classic palette; drawn icons keep to them where they are
# 4-bit, and to these and a few more where they are 8 or 24-bit)

BLACK, NAVY, GREEN, TEAL = (0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128)
MAROON, PURPLE, OLIVE, SILVER = (128, 0, 0), (128, 0, 128), (128, 128, 0), (192, 192, 192)
GREY, BLUE, LIME, CYAN = (128, 128, 128), (0, 0, 255), (0, 255, 0), (0, 255, 255)
RED, MAGENTA, YELLOW, WHITE = (255, 0, 0), (255, 0, 255), (255, 255, 0), (255, 255, 255)
VGA = [BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GREY, RED, LIME, YELLOW, BLUE, MAGENTA,
       CYAN, WHITE]
KEY = MAGENTA
# A few softer colours for the 8 and 24-bit drawings.
ORANGE, BROWN, SKY, PAPER, DARK = (240, 150, 30), (140, 90, 40), (110, 160, 220), (250, 250, 240), (60, 60, 60)


# ---- PNG reading (Tango ships 8-bit RGBA and palette PNGs)

def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    pos, idat, palette, trns = 8, b"", None, None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"tRNS":
            trns = body
        elif kind == b"IDAT":
            idat += body
    if depth != 8 or interlace:
        raise ValueError(path + ": unsupported PNG layout")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    raw = zlib.decompress(idat)
    stride = w * channels
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    img = Img(w, h)
    for y in range(h):
        for x in range(w):
            s = rows[y][x * channels:(x + 1) * channels]
            if ctype == 6:
                px = tuple(s)
            elif ctype == 2:
                px = tuple(s) + (255,)
            elif ctype == 0:
                px = (s[0], s[0], s[0], 255)
            elif ctype == 4:
                px = (s[0], s[0], s[0], s[1])
            else:
                alpha = trns[s[0]] if trns and s[0] < len(trns) else 255
                px = palette[s[0]] + (alpha,)
            img.px[y][x] = px
    return img


# ---- images and drawing

class Img:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[(0, 0, 0, 0)] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c if len(c) == 4 else c + (255,)

    def fill(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def rect(self, x0, y0, x1, y1, c, fillc=None):
        if fillc:
            self.fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, fillc)
        self.line(x0, y0, x1, y0, c)
        self.line(x0, y1, x1, y1, c)
        self.line(x0, y0, x0, y1, c)
        self.line(x1, y0, x1, y1, c)

    def line(self, x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.set(x0, y0, c)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def ellipse(self, cx, cy, rx, ry, c, fillc=None):
        for y in range(self.h):
            for x in range(self.w):
                d = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 if rx and ry else 9
                if d <= 1.0:
                    inner = ((x - cx) / max(rx - 1, 0.5)) ** 2 + ((y - cy) / max(ry - 1, 0.5)) ** 2
                    if inner > 1.0:
                        self.set(x, y, c)
                    elif fillc:
                        self.set(x, y, fillc)

    def poly(self, pts, c, outline=None):
        for y in range(self.h):
            yc = y + 0.5
            xs = []
            for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
                if (y0 <= yc < y1) or (y1 <= yc < y0):
                    xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[::2], xs[1::2]):
                for x in range(self.w):
                    if a <= x + 0.5 < b:
                        self.set(x, y, c)
        if outline:
            for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
                self.line(int(x0), int(y0), int(x1), int(y1), outline)

    def text(self, x, y, s, c, scale=1):
        for ch in s:
            glyph = FONT.get(ch.upper())
            for gy, row in enumerate(glyph):
                for gx, bit in enumerate(row):
                    if bit == "#":
                        self.fill(x + gx * scale, y + gy * scale, x + gx * scale + scale - 1,
                                  y + gy * scale + scale - 1, c)
            x += (len(glyph[0]) + 1) * scale

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                s = other.px[y][x]
                if s[3] == 0 or not (0 <= x + ox < self.w and 0 <= y + oy < self.h):
                    continue
                d = self.px[y + oy][x + ox]
                a = s[3] / 255.0
                out_a = a + d[3] / 255.0 * (1 - a)
                if out_a <= 0:
                    continue
                col = tuple(int(round((s[i] * a + d[i] * d[3] / 255.0 * (1 - a)) / out_a)) for i in range(3))
                self.px[y + oy][x + ox] = col + (int(round(out_a * 255)),)

    def shrink(self, n):
        """A box-filtered copy n times smaller (premultiplied averaging)."""
        out = Img(self.w // n, self.h // n)
        for y in range(out.h):
            for x in range(out.w):
                acc = [0.0] * 4
                for yy in range(n):
                    for xx in range(n):
                        p = self.px[y * n + yy][x * n + xx]
                        a = p[3] / 255.0
                        for i in range(3):
                            acc[i] += p[i] * a
                        acc[3] += a
                if acc[3] > 0:
                    out.px[y][x] = tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (
                        int(round(acc[3] / (n * n) * 255)),)
        return out

    def tinted(self, rgb):
        out = Img(self.w, self.h)
        for y in range(self.h):
            for x in range(self.w):
                r, g, b, a = self.px[y][x]
                lum = (0.3 * r + 0.59 * g + 0.11 * b) / 255.0
                out.px[y][x] = tuple(min(255, int(lum * 1.25 * c)) for c in rgb) + (a,)
        return out

    def greyed(self):
        out = Img(self.w, self.h)
        for y in range(self.h):
            for x in range(self.w):
                r, g, b, a = self.px[y][x]
                v = int(128 + (0.3 * r + 0.59 * g + 0.11 * b) / 2)
                out.px[y][x] = (v, v, v, a * 2 // 3)
        return out


FONT_ROWS = {
    "A": [".#.", "#.#", "###", "#.#", "#.#"], "B": ["##.", "#.#", "##.", "#.#", "##."],
    "C": [".##", "#..", "#..", "#..", ".##"], "D": ["##.", "#.#", "#.#", "#.#", "##."],
    "E": ["###", "#..", "##.", "#..", "###"], "F": ["###", "#..", "##.", "#..", "#.."],
    "G": [".##", "#..", "#.#", "#.#", ".##"], "H": ["#.#", "#.#", "###", "#.#", "#.#"],
    "I": ["###", ".#.", ".#.", ".#.", "###"], "K": ["#.#", "#.#", "##.", "#.#", "#.#"],
    "L": ["#..", "#..", "#..", "#..", "###"], "M": ["#.#", "###", "###", "#.#", "#.#"],
    "N": ["##.", "#.#", "#.#", "#.#", "#.#"], "O": [".#.", "#.#", "#.#", "#.#", ".#."],
    "P": ["##.", "#.#", "##.", "#..", "#.."], "Q": [".#.", "#.#", "#.#", "##.", ".##"],
    "R": ["##.", "#.#", "##.", "#.#", "#.#"], "S": [".##", "#..", ".#.", "..#", "##."],
    "T": ["###", ".#.", ".#.", ".#.", ".#."], "U": ["#.#", "#.#", "#.#", "#.#", "###"],
    "V": ["#.#", "#.#", "#.#", "#.#", ".#."], "W": ["#.#", "#.#", "###", "###", "#.#"],
    "X": ["#.#", "#.#", ".#.", "#.#", "#.#"], "Y": ["#.#", "#.#", ".#.", ".#.", ".#."],
    "Z": ["###", "..#", ".#.", "#..", "###"], "0": ["###", "#.#", "#.#", "#.#", "###"],
    "1": [".#.", "##.", ".#.", ".#.", "###"], "2": ["##.", "..#", ".#.", "#..", "###"],
    "3": ["##.", "..#", ".#.", "..#", "##."], "4": ["#.#", "#.#", "###", "..#", "..#"],
    "5": ["###", "#..", "##.", "..#", "##."], "6": [".##", "#..", "###", "#.#", "###"],
    "7": ["###", "..#", ".#.", ".#.", ".#."], "8": ["###", "#.#", "###", "#.#", "###"],
    "9": ["###", "#.#", "###", "..#", "##."], "?": ["##.", "..#", ".#.", "...", ".#."],
    "!": [".#.", ".#.", ".#.", "...", ".#."], ".": ["...", "...", "...", "...", ".#."],
    "&": [".#.", "#.#", ".#.", "#.#", ".##"], "+": ["...", ".#.", "###", ".#.", "..."],
    "-": ["...", "...", "###", "...", "..."], "=": ["...", "###", "...", "###", "..."],
    "<": ["..#", ".#.", "#..", ".#.", "..#"], ">": ["#..", ".#.", "..#", ".#.", "#.."],
    "|": [".#.", ".#.", ".#.", ".#.", ".#."], "^": [".#.", "#.#", "...", "...", "..."],
    "*": ["...", "#.#", ".#.", "#.#", "..."],
}
FONT = FONT_ROWS


# ---- reusable pictures

def tango(name, size=16):
    """The Tango icon of that name at that size, from whichever context folder holds it."""
    folder = os.path.join(TANGO, "%dx%d" % (size, size))
    for context in sorted(os.listdir(folder)):
        path = os.path.join(folder, context, name + ".png")
        if os.path.exists(path):
            return read_png(path)
    raise FileNotFoundError("no Tango icon %s at %d x %d" % (name, size, size))


def with_emblem(base, emblem_name, corner="br"):
    """A Tango icon with a half-size Tango emblem in a corner."""
    img = Img(base.w, base.h)
    img.blit(base, 0, 0)
    em = tango(emblem_name, 16 if base.w <= 16 else 32).shrink(2)
    x = base.w - em.w if "r" in corner else 0
    y = base.h - em.h if "b" in corner else 0
    img.blit(em, x, y)
    return img


def canvas(size=16):
    return Img(size, size)


def doc(img, x0=3, y0=1, x1=12, y1=14, fillc=WHITE, line=GREY):
    img.poly([(x0, y0), (x1 - 3, y0), (x1 + 1, y0 + 4), (x1 + 1, y1 + 1), (x0, y1 + 1)], fillc)
    img.line(x0, y0, x1 - 3, y0, line)
    img.line(x1 - 3, y0, x1, y0 + 3, line)
    img.line(x1, y0 + 3, x1, y1, line)
    img.line(x0, y1, x1, y1, line)
    img.line(x0, y0, x0, y1, line)
    img.line(x1 - 3, y0, x1 - 3, y0 + 3, line)
    img.line(x1 - 3, y0 + 3, x1, y0 + 3, line)


def text_lines(img, x0, y0, x1, n, c=GREY, step=2):
    for i in range(n):
        img.line(x0, y0 + i * step, x1 - (i % 2) * 2, y0 + i * step, c)


def arrow(img, direction, c, outline=None, cx=8, cy=8, length=12, head=5, thick=2):
    """A block arrow pointing up, down, left or right, centred on (cx, cy)."""
    half = length // 2
    pts = [(-thick, half), (-thick, -half + head), (-head, -half + head), (0, -half), (head, -half + head),
           (thick, -half + head), (thick, half)]
    rot = {"up": lambda x, y: (x, y), "down": lambda x, y: (x, -y), "left": lambda x, y: (y, x),
           "right": lambda x, y: (-y, x)}[direction]
    img.poly([(cx + 0.5 + rot(x, y)[0], cy + 0.5 + rot(x, y)[1]) for x, y in pts], c, outline)


def magnifier(img, x, y, r, glass=WHITE, rim=NAVY, handle=BROWN):
    img.ellipse(x, y, r, r, rim, glass)
    for i in range(4):
        img.set(int(x + r * 0.7) + i, int(y + r * 0.7) + i, handle)
        img.set(int(x + r * 0.7) + i + 1, int(y + r * 0.7) + i, handle)


def grid_lines(img, x0, y0, x1, y1, cols, rows, c):
    for i in range(cols + 1):
        x = x0 + (x1 - x0) * i // cols
        img.line(x, y0, x, y1, c)
    for j in range(rows + 1):
        y = y0 + (y1 - y0) * j // rows
        img.line(x0, y, x1, y, c)


def borders(which):
    """The borders icons: a dotted 3 x 3 cell grid with the chosen edges drawn solid."""
    img = canvas()
    for v in (1, 7, 14):
        for t in range(1, 15, 2):
            img.set(v, t, GREY)
            img.set(t, v, GREY)
    solid = {"top": [(1, 1, 14, 1)], "bottom": [(1, 14, 14, 14)], "left": [(1, 1, 1, 14)],
             "right": [(14, 1, 14, 14)], "h": [(1, 7, 14, 7)], "v": [(7, 1, 7, 14)]}
    for part in which:
        for x0, y0, x1, y1 in solid[part]:
            img.line(x0, y0, x1, y1, BLACK)
    return img


def cylinder(img, x0, y0, x1, y1, body, top, line=DARK):
    cx, rx = (x0 + x1) / 2, (x1 - x0) / 2
    img.fill(x0, y0 + 1, x1, y1 - 1, body)
    img.ellipse(cx, y1 - 1, rx + 0.5, 1.5, line, body)
    img.fill(x0, y0 + 1, x1, y1 - 2, body)
    img.line(x0, y0 + 1, x0, y1 - 1, line)
    img.line(x1, y0 + 1, x1, y1 - 1, line)
    img.ellipse(cx, y0 + 1, rx + 0.5, 1.5, line, top)


def note(img, c=(255, 240, 120), line=OLIVE):
    img.rect(2, 2, 13, 13, line, c)
    img.line(10, 13, 13, 10, line)
    text_lines(img, 4, 5, 11, 3, line)


def bubble(img, c=WHITE, line=NAVY):
    img.rect(1, 2, 14, 10, line, c)
    img.poly([(4, 10), (8, 10), (4, 14)], c)
    img.line(4, 10, 4, 13, line)
    img.line(4, 13, 7, 10, line)


def small_plus(img, x, y, c=GREEN):
    img.fill(x + 2, y, x + 3, y + 5, c)
    img.fill(x, y + 2, x + 5, y + 3, c)


def small_minus(img, x, y, c=RED):
    img.fill(x, y + 2, x + 5, y + 3, c)


def small_x(img, x, y, c=RED):
    for i in range(5):
        img.set(x + i, y + i, c)
        img.set(x + i + 1, y + i, c)
        img.set(x + 4 - i, y + i, c)
        img.set(x + 5 - i, y + i, c)


def check_mark(img, c=GREEN, x=2, y=7, s=1):
    pts = [(x, y + 2 * s), (x + 2 * s, y), (x + 4 * s, y + 2 * s), (x + 9 * s, y - 3 * s), (x + 11 * s, y - 1 * s),
           (x + 4 * s, y + 6 * s)]
    img.poly([(px + 0.5, py + 0.5) for px, py in pts], c)


def gear(img, cx, cy, r, c=GREY, hole=WHITE, line=DARK):
    for k in range(8):
        a = k * math.pi / 4
        tx, ty = cx + math.cos(a) * (r + 1), cy + math.sin(a) * (r + 1)
        img.fill(int(round(tx)) - 1, int(round(ty)) - 1, int(round(tx)), int(round(ty)), c)
    img.ellipse(cx, cy, r, r, line, c)
    img.ellipse(cx, cy, max(r / 3, 1.2), max(r / 3, 1.2), line, hole)


def funnel(img, x, y, c=SKY, line=NAVY, w=12):
    img.poly([(x, y), (x + w, y), (x + w / 2 + 1.5, y + 6), (x + w / 2 + 1.5, y + 11), (x + w / 2 - 1.5, y + 12),
              (x + w / 2 - 1.5, y + 6)], c, line)


def key_shape(img, x, y, c=(220, 180, 40), line=OLIVE):
    img.ellipse(x + 3, y + 3, 3, 3, line, c)
    img.set(x + 3, y + 3, WHITE)
    img.line(x + 5, y + 5, x + 11, y + 11, line)
    img.line(x + 6, y + 5, x + 12, y + 11, line)
    img.line(x + 9, y + 11, x + 10, y + 10, line)
    img.line(x + 11, y + 9, x + 12, y + 8, line)


def lock_shape(img, open_=False):
    img.rect(3, 7, 12, 14, OLIVE, (230, 190, 60))
    if open_:
        img.line(5, 7, 5, 3, GREY)
        img.line(5, 3, 7, 1, GREY)
        img.line(7, 1, 9, 1, GREY)
        img.line(9, 1, 11, 3, GREY)
    else:
        img.line(5, 7, 5, 3, GREY)
        img.line(10, 7, 10, 3, GREY)
        img.line(5, 3, 7, 1, GREY)
        img.line(7, 1, 8, 1, GREY)
        img.line(8, 1, 10, 3, GREY)
    img.fill(7, 10, 8, 12, DARK)


def chart_bars(img, heights, colours):
    img.line(1, 14, 14, 14, BLACK)
    img.line(1, 1, 1, 14, BLACK)
    for i, (hgt, c) in enumerate(zip(heights, colours)):
        x = 3 + i * 3
        img.rect(x, 14 - hgt, x + 2, 13, BLACK, c)


def box(img, x0, y0, x1, y1, c=(210, 170, 110), line=BROWN):
    img.rect(x0, y0, x1, y1, line, c)
    img.line(x0, y0 + 3, x1, y0 + 3, line)
    img.line((x0 + x1) // 2, y0, (x0 + x1) // 2, y0 + 3, line)


def cell_grid(img, c=WHITE, line=GREY, head=SKY):
    img.fill(1, 2, 14, 13, c)
    img.fill(1, 2, 14, 4, head)
    grid_lines(img, 1, 2, 14, 13, 3, 4, line)


def traffic_light(img):
    img.rect(5, 0, 10, 15, BLACK, DARK)
    img.ellipse(7.5, 2.5, 2, 2, BLACK, RED)
    img.ellipse(7.5, 7.5, 2, 2, BLACK, YELLOW)
    img.ellipse(7.5, 12.5, 2, 2, BLACK, LIME)


# ---- the recipes: name -> function giving an Img, and its depth

def tango_icon(name, size=16):
    return lambda: tango(name, size)


def tango_tinted(name, rgb, size=16):
    return lambda: tango(name, size).tinted(rgb)


def tango_emblem(name, emblem, size=16, corner="br"):
    return lambda: with_emblem(tango(name, size), emblem, corner)


def drawn(fn, size=16):
    def make():
        img = canvas(size)
        fn(img)
        return img
    return make


def d_check(img):
    check_mark(img, GREEN)


def d_accept(img):
    img.ellipse(7.5, 7.5, 7.5, 7.5, GREEN, LIME)
    check_mark(img, WHITE, 3, 7, 1)


def d_no(img):
    for i in range(12):
        img.fill(2 + i, 2 + i, 3 + i, 3 + i, RED)
        img.fill(12 - i, 2 + i, 13 - i, 3 + i, RED)


def d_power(on):
    def f(img):
        img.ellipse(7.5, 8, 7, 7, BLACK, LIME if on else RED)
        img.ellipse(7.5, 8, 4, 4, WHITE)
        img.fill(7, 1, 8, 8, WHITE)
    return f


def d_morvane(img):
    img.ellipse(7.5, 7.5, 7.5, 7.5, NAVY, BLUE)
    img.text(6, 5, "M", WHITE)


def d_pointer(img):
    img.poly([(4, 1), (4, 13), (7, 10), (9, 15), (11, 14), (9, 9), (13, 9)], WHITE, BLACK)


def d_pan(img):
    for d in ("up", "down", "left", "right"):
        arrow(img, d, NAVY, None, 8, 8, 14, 3, 1)


def d_zoom(sign):
    def f(img):
        magnifier(img, 6, 6, 5)
        if sign == "+":
            img.fill(3, 5, 8, 6, BLACK)
            img.fill(5, 3, 6, 8, BLACK)
        elif sign == "-":
            img.fill(3, 5, 8, 6, BLACK)
        elif sign == "all":
            img.rect(3, 3, 8, 8, RED)
        else:
            img.rect(4, 2, 7, 9, GREY, WHITE)
    return f


def d_grid(img):
    cell_grid(img)


def d_barchart(img):
    chart_bars(img, [5, 9, 7, 11], [RED, GREEN, BLUE, YELLOW])


def d_chart_stat(img):
    img.line(1, 14, 14, 14, BLACK)
    img.line(1, 1, 1, 14, BLACK)
    pts = [(2, 11), (5, 8), (8, 10), (11, 4), (14, 6)]
    for a, b in zip(pts, pts[1:]):
        img.line(a[0], a[1], b[0], b[1], RED)


def d_henry(img):
    img.line(1, 14, 14, 14, BLACK)
    img.line(1, 1, 1, 14, BLACK)
    for x in range(2, 15):
        y = int(round(13 - 11 / (1 + math.exp(-(x - 8) * 0.9))))
        img.set(x, y, BLUE)
        img.set(x, y + 1, BLUE)
    for x in range(3, 14, 3):
        img.set(x, int(round(13 - 11 / (1 + math.exp(-(x - 8) * 0.9)))) - 2, RED)


def d_tree(img):
    img.rect(1, 1, 5, 4, NAVY, YELLOW)
    img.line(3, 5, 3, 12, GREY)
    img.line(3, 8, 8, 8, GREY)
    img.line(3, 12, 8, 12, GREY)
    img.rect(9, 6, 13, 9, NAVY, WHITE)
    img.rect(9, 10, 13, 13, NAVY, WHITE)


def d_lock(open_):
    return lambda img: lock_shape(img, open_)


def d_key(img):
    key_shape(img, 1, 1)


def d_filter(img):
    funnel(img, 1, 1)


def d_filter_group(img):
    funnel(img, 4, 3, SKY, NAVY, 11)
    funnel(img, 0, 1, (180, 210, 240), NAVY, 11)


def d_display(kind):
    def f(img):
        if kind == "big":
            for x, y in ((1, 1), (9, 1), (1, 9), (9, 9)):
                img.rect(x, y, x + 5, y + 5, NAVY, SKY)
        elif kind == "small":
            for y in (2, 7, 12):
                for x in (1, 8):
                    img.rect(x, y - 1, x + 2, y + 1, NAVY, SKY)
                    img.line(x + 4, y, x + 6, y, BLACK)
        elif kind == "list":
            for y in (2, 6, 10, 14):
                img.fill(1, y - 1, 3, y, NAVY)
                img.line(5, y, 13, y, BLACK)
        elif kind == "detail":
            for y in (2, 6, 10, 14):
                img.fill(1, y - 1, 2, y, NAVY)
                img.line(4, y, 8, y, BLACK)
                img.line(10, y, 14, y, GREY)
        else:
            for y in (2, 7, 12):
                img.ellipse(2, y, 1.5, 1.5, GREEN if y != 7 else RED, LIME if y != 7 else RED)
                img.line(5, y, 13, y, BLACK)
    return f


def d_doc_linked(to):
    def f(img):
        doc(img, 1, 1, 9, 14)
        arrow(img, "right" if to else "left", GREEN, None, 11, 9, 8, 3, 1)
    return f


def d_versions(img):
    doc(img, 5, 0, 14, 10, (230, 230, 230))
    doc(img, 3, 2, 12, 12, (240, 240, 240))
    doc(img, 1, 4, 10, 14)


def d_logigramme(img):
    img.rect(4, 0, 11, 3, NAVY, SKY)
    img.line(7, 4, 7, 5, BLACK)
    img.poly([(7.5, 5.5), (12.5, 8.5), (7.5, 11.5), (2.5, 8.5)], YELLOW, OLIVE)
    img.line(7, 12, 7, 12, BLACK)
    img.rect(4, 13, 11, 15, NAVY, SKY)


def d_newbox(img):
    box(img, 1, 5, 12, 14)
    img.text(11, 0, "+", GREEN)


def d_checklist(img):
    img.rect(1, 0, 14, 15, GREY, WHITE)
    for y in (3, 8, 13):
        img.rect(3, y - 1, 5, y + 1, BLACK)
        img.line(7, y, 12, y, BLACK)
    img.set(4, 2, GREEN)
    img.set(4, 7, GREEN)


def d_thermometer(img):
    img.rect(6, 0, 9, 11, DARK, WHITE)
    img.fill(7, 5, 8, 11, RED)
    img.ellipse(7.5, 12.5, 3, 3, DARK, RED)
    for y in (2, 4, 6, 8):
        img.set(10, y, DARK)


def d_light(img):
    img.ellipse(7.5, 6, 5.5, 5.5, OLIVE, YELLOW)
    img.rect(5, 11, 10, 14, DARK, SILVER)
    img.line(5, 13, 10, 13, DARK)


def d_stop(img):
    img.poly([(5, 0), (11, 0), (16, 5), (16, 11), (11, 16), (5, 16), (0, 11), (0, 5)], RED)
    img.text(3, 5, "S", WHITE)
    img.text(9, 5, "T", WHITE)


def d_no_way(img):
    img.ellipse(7.5, 7.5, 7.5, 7.5, MAROON, RED)
    img.fill(3, 6, 12, 9, WHITE)


def d_hand_ok(img):
    img.ellipse(7.5, 7.5, 7.5, 7.5, GREEN, (120, 200, 90))
    img.text(3, 5, "OK", WHITE)


def d_select_square(img):
    for t in range(1, 15):
        if t % 3 != 0:
            for p in ((t, 1), (t, 14), (1, t), (14, t)):
                img.set(p[0], p[1], BLACK)


def d_approbation(img):
    img.ellipse(7.5, 7.5, 7, 7, MAROON)
    img.ellipse(7.5, 7.5, 5, 5, MAROON)
    check_mark(img, RED, 3, 7, 1)


def d_retire(img):
    doc(img)
    small_x(img, 8, 9)


def d_under_construction(img):
    img.poly([(8, 0), (16, 15), (0, 15)], YELLOW, BLACK)
    img.fill(7, 5, 8, 10, BLACK)
    img.fill(7, 12, 8, 13, BLACK)


def d_box_variant(kind):
    def f(img):
        box(img, 1, 4, 12, 14)
        if kind == "out":
            arrow(img, "up", GREEN, None, 12, 6, 10, 3, 1)
        elif kind == "item":
            small_plus(img, 10, 0)
        elif kind == "lot":
            small_plus(img, 10, 0)
            small_plus(img, 4, 0)
    return f


def d_lot(img):
    box(img, 0, 8, 7, 15)
    box(img, 8, 8, 15, 15)
    box(img, 4, 1, 11, 8)


def d_etiquette(img):
    img.poly([(1, 5), (5, 1), (14, 1), (14, 10), (5, 10)], (250, 220, 120), OLIVE)
    img.set(4, 5, BLACK)
    text_lines(img, 7, 4, 12, 3, OLIVE)


def d_doc_kind(kind):
    def f(img):
        doc(img)
        if kind == "raw":
            for y in range(5, 14, 2):
                for x in range(5, 11, 2):
                    img.set(x + (y // 2) % 2, y, GREY)
        elif kind == "color":
            img.fill(5, 6, 7, 8, RED)
            img.fill(8, 6, 10, 8, GREEN)
            img.fill(5, 10, 7, 12, BLUE)
            img.fill(8, 10, 10, 12, YELLOW)
        elif kind == "script":
            img.text(4, 6, "<>", TEAL)
        elif kind == "text":
            text_lines(img, 5, 5, 11, 5, BLACK)
        elif kind == "folio":
            img.fill(5, 5, 10, 9, SKY)
            text_lines(img, 5, 11, 11, 2, BLACK)
        elif kind == "formular":
            for y in (6, 9, 12):
                img.line(5, y, 6, y, BLACK)
                img.rect(8, y - 1, 11, y + 1, GREY, WHITE)
        elif kind == "view":
            magnifier(img, 7, 8, 3)
        elif kind == "sql":
            cylinder(img, 6, 7, 12, 15, SKY, WHITE)
    return f


def d_decimals(more):
    def f(img):
        img.text(1, 9, ".0" if more else ".00", BLACK)
        arrow(img, "left" if more else "right", BLUE, None, 8, 3, 10, 3, 1)
        if more:
            img.text(9, 9, "0", RED)
    return f


def d_sum(img):
    img.poly([(2, 1), (13, 1), (13, 4), (11, 3), (6, 3), (10, 8), (6, 12), (11, 12), (13, 11), (13, 14), (2, 14),
              (7, 8)], NAVY)


def d_align(side):
    def f(img):
        if side in ("left", "center", "right"):
            for i, w in enumerate((12, 8, 12, 6, 10)):
                y = 2 + i * 3
                x = {"left": 1, "center": 2 + (12 - w) // 2, "right": 14 - w}[side]
                img.line(x, y, x + w, y, BLACK)
        else:
            img.line(1, {"top": 1, "middle": 8, "bottom": 14}[side], 14,
                     {"top": 1, "middle": 8, "bottom": 14}[side], RED)
            for x, hgt in ((3, 9), (9, 5)):
                y0 = {"top": 2, "middle": 8 - hgt // 2, "bottom": 14 - hgt}[side]
                img.rect(x, y0, x + 4, y0 + hgt - 1, NAVY, BLUE)
    return f


def d_sort(asc):
    def f(img):
        img.text(1, 1, "A" if asc else "Z", NAVY)
        img.text(1, 9, "Z" if asc else "A", NAVY)
        arrow(img, "down", GREEN if asc else RED, None, 11, 8, 14, 3, 1)
    return f


def d_arrow(direction, double=False, style=1):
    def f(img):
        if style == 1:
            if double:
                off = {"up": (0, -3), "down": (0, 3), "left": (-3, 0), "right": (3, 0)}[direction]
                arrow(img, direction, GREEN, BLACK, 8 - off[0], 8 - off[1], 9, 4, 1)
                arrow(img, direction, GREEN, BLACK, 8 + off[0], 8 + off[1], 9, 4, 1)
            else:
                arrow(img, direction, GREEN, BLACK, 8, 8, 14, 6, 2)
        elif style == 2:
            arrow(img, direction, BLUE, NAVY, 8, 8, 14, 7, 3)
        else:
            arrow(img, direction, YELLOW, OLIVE, 8, 8, 12, 6, 1)
    return f


def d_arrow_curve(img):
    for a in range(0, 91, 6):
        x = 3 + int(round(8 * (1 - math.cos(math.radians(a)))))
        y = 14 - int(round(9 * math.sin(math.radians(a))))
        img.fill(x, y, x + 1, y + 1, GREEN)
    img.poly([(10, 2), (15, 5), (10, 8)], GREEN)


def d_transfert(img):
    arrow(img, "right", GREEN, None, 8, 4, 14, 3, 1)
    arrow(img, "left", RED, None, 8, 11, 14, 3, 1)


def d_draw(kind):
    def f(img):
        if kind == "textarea":
            img.rect(1, 2, 14, 13, BLACK, WHITE)
            img.text(3, 5, "AB", BLACK)
        elif kind == "rectangle":
            img.rect(1, 3, 14, 12, NAVY, SKY)
        elif kind == "line":
            img.line(1, 14, 14, 1, BLACK)
            img.line(2, 14, 14, 2, BLACK)
        elif kind == "picture":
            img.rect(0, 2, 15, 13, DARK, SKY)
            img.poly([(1, 12), (6, 6), (9, 9), (11, 7), (15, 12)], GREEN)
            img.ellipse(11, 5, 1.5, 1.5, YELLOW, YELLOW)
        elif kind == "arrow":
            img.line(2, 13, 11, 4, BLACK)
            img.poly([(13, 2), (13, 8), (7, 2)], BLACK)
        elif kind == "link":
            img.rect(0, 1, 5, 5, NAVY, SKY)
            img.rect(10, 10, 15, 14, NAVY, SKY)
            img.line(5, 3, 8, 3, BLACK)
            img.line(8, 3, 8, 12, BLACK)
            img.line(8, 12, 10, 12, BLACK)
        elif kind == "ellipse":
            img.ellipse(7.5, 7.5, 7, 5, NAVY, SKY)
        elif kind in ("back", "front"):
            back, front = ((200, 200, 200), BLUE) if kind == "front" else (BLUE, (200, 200, 200))
            img.rect(1, 1, 9, 9, NAVY, back if kind == "front" else front)
            img.rect(6, 6, 14, 14, NAVY, front if kind == "front" else back)
        elif kind == "clock":
            img.ellipse(7.5, 7.5, 7, 7, NAVY, WHITE)
            img.line(7, 7, 7, 3, BLACK)
            img.line(7, 7, 10, 9, RED)
        elif kind == "button":
            img.rect(0, 3, 15, 12, DARK, SILVER)
            img.line(1, 4, 14, 4, WHITE)
            img.line(1, 4, 1, 11, WHITE)
            img.text(5, 6, "OK", BLACK)
        elif kind == "gauge":
            img.rect(1, 5, 14, 10, BLACK, WHITE)
            img.fill(2, 6, 9, 9, GREEN)
        elif kind == "statviewer":
            img.rect(0, 0, 15, 15, NAVY, WHITE)
            chart_bars(img, [4, 8, 6, 10], [BLUE, BLUE, BLUE, RED])
        else:
            for t in range(0, 16, 2):
                for p in ((t, 0), (t, 15), (0, t), (15, t)):
                    img.set(p[0], p[1], NAVY)
            img.fill(4, 4, 11, 11, SKY)
    return f


def d_font(kind):
    def f(img):
        if kind == "smaller":
            img.text(1, 5, "A", BLACK, 2)
            img.text(10, 8, "A", BLACK)
            arrow(img, "down", RED, None, 12, 3, 6, 2, 0)
        else:
            img.text(1, 8, "A", BLACK)
            img.text(6, 3, "A", BLACK, 2)
            arrow(img, "up", GREEN, None, 2, 3, 6, 2, 0)
    return f


def d_task_infos(img):
    img.rect(1, 1, 14, 14, NAVY, WHITE)
    img.fill(2, 2, 13, 4, BLUE)
    img.text(6, 7, "I", NAVY)


def d_note(kind):
    def f(img):
        if kind == "many":
            img.rect(5, 0, 15, 10, OLIVE, (255, 250, 170))
            note(img)
            return
        note(img)
        if kind == "delete":
            small_x(img, 9, 9)
        elif kind == "edit":
            img.line(8, 14, 15, 7, BLUE)
            img.line(9, 14, 15, 8, BLUE)
        elif kind == "new":
            small_plus(img, 9, 9)
    return f


def d_comment(edit):
    def f(img):
        bubble(img)
        if edit:
            img.line(8, 14, 15, 7, BLUE)
            img.line(9, 15, 15, 9, BLUE)
        else:
            small_plus(img, 10, 9)
    return f


def d_truck(img):
    img.rect(0, 3, 9, 11, MAROON, RED)
    img.rect(10, 6, 15, 11, NAVY, SKY)
    img.ellipse(3, 12.5, 2, 2, BLACK, GREY)
    img.ellipse(12, 12.5, 2, 2, BLACK, GREY)


def d_barcode(img):
    for x, w in ((1, 1), (3, 2), (6, 1), (8, 1), (10, 2), (13, 1), (15, 1)):
        img.fill(x, 2, x + w - 1, 13, BLACK)


def d_bullets(img):
    for y in (2, 7, 12):
        img.ellipse(2.5, y + 0.5, 1.5, 1.5, BLUE, BLUE)
        img.line(6, y, 14, y, BLACK)


def d_wizard(img):
    img.line(2, 14, 10, 6, BROWN)
    img.line(3, 14, 11, 6, BROWN)
    for p in ((12, 1), (14, 4), (11, 3), (9, 1), (14, 8)):
        img.set(p[0], p[1], ORANGE)
    img.fill(11, 4, 12, 5, YELLOW)


def d_help(kind):
    def f(img):
        if kind == "hint":
            d_light(img)
            img.text(6, 3, "?", BLACK)
        elif kind == "lozange":
            img.poly([(8, 0), (16, 8), (8, 16), (0, 8)], YELLOW, OLIVE)
            img.text(7, 5, "?", BLACK)
        elif kind == "bulle":
            bubble(img, (255, 255, 210))
            img.text(7, 3, "?", NAVY)
        else:
            d_pointer(img)
            img.text(11, 0, "?", BLUE)
    return f


def d_compile(two):
    def f(img):
        gear(img, 6, 6, 4, SILVER)
        if two:
            gear(img, 11.5, 11.5, 2.5, (220, 200, 80))
        else:
            arrow(img, "right", GREEN, None, 11, 12, 8, 3, 1)
    return f


def d_line_highlight(img):
    for y in (2, 6, 10, 14):
        img.line(1, y, 14, y, GREY)
    img.fill(0, 7, 15, 9, YELLOW)
    img.line(1, 8, 14, 8, BLACK)


def d_statsource(kind):
    def f(img):
        cylinder(img, 1, 1, 12, 14, SKY, WHITE)
        label = {"csv": "C", "pln": "P", "sql": "S", "trs": "T", "doc_access": "A", "xlist": "X"}.get(kind)
        if label:
            img.fill(9, 8, 15, 15, WHITE)
            img.rect(9, 8, 15, 15, NAVY)
            img.text(11, 9, label, RED)
    return f


def d_opc(ae):
    def f(img):
        img.rect(0, 2, 15, 13, TEAL, WHITE)
        img.text(1, 5, "AE" if ae else "DA", TEAL)
        img.line(10, 8, 14, 8, RED if ae else GREEN)
    return f


def d_plus(img):
    img.fill(6, 1, 9, 14, GREEN)
    img.fill(1, 6, 14, 9, GREEN)


def d_minus(img):
    img.fill(1, 6, 14, 9, RED)


def d_grid_op(kind):
    def f(img):
        cell_grid(img)
        if kind == "row_delete":
            img.fill(2, 8, 13, 9, RED)
        elif kind == "row_insert":
            img.fill(2, 8, 13, 9, LIME)
        elif kind == "transpose":
            img.line(2, 13, 13, 2, RED)
        elif kind == "column_width":
            img.line(5, 8, 10, 8, RED)
            img.line(5, 7, 5, 9, RED)
            img.line(10, 7, 10, 9, RED)
        elif kind == "span":
            img.fill(2, 6, 13, 7, YELLOW)
            img.rect(1, 5, 14, 8, RED)
    return f


def d_column(img):
    img.rect(5, 0, 10, 15, NAVY, SKY)
    img.fill(6, 1, 9, 3, BLUE)


def d_copy_dir(down):
    def f(img):
        img.rect(1, 1, 6, 6, NAVY, SKY)
        if down:
            img.rect(1, 9, 6, 14, NAVY, WHITE)
            arrow(img, "down", GREEN, None, 11, 8, 12, 3, 1)
        else:
            img.rect(9, 1, 14, 6, NAVY, WHITE)
            arrow(img, "right", GREEN, None, 8, 11, 12, 3, 1)
    return f


def d_brush(img):
    img.line(14, 1, 7, 8, BROWN)
    img.line(14, 2, 8, 8, BROWN)
    img.poly([(6, 7), (9, 10), (5, 15), (1, 15)], BLUE)


def d_step(kind):
    def f(img):
        for y in (2, 6, 10, 14):
            img.line(7, y, 14, y, GREY)
        if kind == "into":
            img.line(1, 2, 1, 9, BLUE)
            arrow(img, "right", BLUE, None, 4, 10, 7, 3, 0)
        elif kind == "over":
            img.line(1, 2, 5, 2, BLUE)
            img.line(5, 2, 5, 9, BLUE)
            arrow(img, "down", BLUE, None, 5, 10, 6, 3, 0)
        elif kind == "out":
            img.line(4, 14, 4, 6, BLUE)
            arrow(img, "up", BLUE, None, 4, 5, 7, 3, 0)
        else:
            img.fill(1, 9, 5, 11, RED)
            arrow(img, "right", RED, None, 4, 10, 6, 3, 0)
    return f


def d_gauge_circular(img):
    img.ellipse(7.5, 8.5, 7, 7, NAVY, WHITE)
    img.line(7, 8, 3, 5, RED)
    for x, y in ((2, 9), (4, 3), (8, 2), (12, 3), (13, 9)):
        img.set(x, y, BLACK)


def d_table_wizard(img):
    cell_grid(img)
    img.line(9, 15, 15, 9, BROWN)
    img.fill(13, 7, 15, 8, YELLOW)


def d_print(kind):
    def f(img):
        img.rect(1, 6, 14, 12, DARK, SILVER)
        img.rect(4, 1, 11, 6, GREY, WHITE)
        img.rect(4, 12, 11, 15, GREY, WHITE)
        img.text(6, 7, "1" if kind == "single" else "-", BLUE if kind == "single" else RED)
        if kind == "range":
            img.text(2, 7, "1", BLUE)
            img.text(10, 7, "9", BLUE)
    return f


def d_coffee(img):
    img.rect(2, 5, 10, 14, BROWN, WHITE)
    img.fill(3, 6, 9, 8, BROWN)
    img.ellipse(12, 9, 2.5, 2.5, BROWN)
    for x in (4, 7):
        img.line(x, 0, x + 1, 3, GREY)


def d_chemical(img):
    img.rect(6, 0, 9, 1, DARK)
    img.line(6, 1, 6, 6, DARK)
    img.line(9, 1, 9, 6, DARK)
    img.poly([(6, 6), (10, 6), (15, 15), (1, 15)], (150, 220, 150), DARK)
    img.fill(4, 11, 11, 13, GREEN)


def d_orchestra(img):
    img.ellipse(4, 12, 2.5, 2, BLACK, BLACK)
    img.ellipse(11, 10, 2.5, 2, BLACK, BLACK)
    img.line(6, 12, 6, 2, BLACK)
    img.line(13, 10, 13, 0, BLACK)
    img.line(6, 2, 13, 0, BLACK)
    img.line(6, 3, 13, 1, BLACK)


def d_gear(img):
    gear(img, 7.5, 7.5, 5.5)


def d_gti(panel):
    def f(img):
        img.rect(0, 1, 15, 12, DARK, (40, 60, 90))
        img.line(2, 10, 5, 6, LIME)
        img.line(5, 6, 8, 8, LIME)
        img.line(8, 8, 13, 3, LIME)
        if panel:
            img.fill(0, 13, 15, 15, SILVER)
            for x in (2, 6, 10):
                img.fill(x, 14, x + 2, 14, RED)
        else:
            img.fill(6, 13, 9, 15, SILVER)
    return f


def d_chip(img):
    img.rect(3, 3, 12, 12, BLACK, DARK)
    for t in range(4, 12, 2):
        for p in ((t, 1), (t, 2), (t, 13), (t, 14), (1, t), (2, t), (13, t), (14, t)):
            img.set(p[0], p[1], SILVER)
    img.set(5, 5, WHITE)


def d_yinyang(img):
    for y in range(16):
        for x in range(16):
            dx, dy = x - 7.5, y - 7.5
            if dx * dx + dy * dy > 7.5 * 7.5:
                continue
            top = (dx * dx + (dy + 3.75) ** 2) <= 3.75 ** 2
            bottom = (dx * dx + (dy - 3.75) ** 2) <= 3.75 ** 2
            dark = (dx > 0 and not top) or bottom
            if top and not bottom and dx <= 0:
                dark = False
            img.set(x, y, BLACK if dark else WHITE)
    img.ellipse(7.5, 7.5, 7.5, 7.5, BLACK)
    img.set(7, 3, BLACK)
    img.set(8, 11, WHITE)


def d_link(service):
    def f(img):
        img.ellipse(5, 9, 4, 2.5, GREY)
        img.ellipse(10, 6, 4, 2.5, GREY)
        if service:
            gear(img, 12, 12, 2.5, SILVER)
    return f


def d_macro(img):
    img.rect(1, 1, 14, 14, NAVY, WHITE)
    img.text(3, 5, "M", RED)
    arrow(img, "right", GREEN, None, 10, 8, 6, 3, 0)


def d_extract(img):
    box(img, 1, 7, 12, 15)
    arrow(img, "up", BLUE, None, 12, 5, 10, 4, 1)


def d_number(img):
    img.text(1, 5, "123", NAVY)


def d_type(img):
    img.text(2, 1, "T", NAVY, 3)


def d_tree_classif(img):
    d_tree(img)
    img.fill(10, 7, 12, 8, RED)
    img.fill(10, 11, 12, 12, GREEN)


def d_key_word(img):
    key_shape(img, 0, 0)
    img.text(8, 10, "AB", NAVY)


def d_bool(op):
    def f(img):
        if op == "negative":
            img.text(2, 5, "!", RED, 2)
            img.text(9, 5, "A", NAVY)
            return
        img.ellipse(5, 7.5, 4.5, 4.5, NAVY)
        img.ellipse(10, 7.5, 4.5, 4.5, NAVY)
        for y in range(16):
            for x in range(16):
                ina = (x - 5) ** 2 + (y - 7.5) ** 2 < 3.6 ** 2
                inb = (x - 10) ** 2 + (y - 7.5) ** 2 < 3.6 ** 2
                on = {"and": ina and inb, "or": ina or inb, "xor": ina != inb}[op]
                if on:
                    img.set(x, y, CYAN)
    return f


def d_mask():
    def f(img):
        img.rect(0, 3, 15, 12, DARK, SILVER)
        img.text(2, 5, "***", BLACK)
    return f


def d_sign(into, size):
    def f(img):
        s = size
        img.rect(s // 2, 0, s - 1, s - 1, BROWN, (200, 150, 90))
        img.set(s // 2 + 2, s // 2, YELLOW)
        arrow(img, "right" if into else "left", GREEN, BLACK, s // 2 - (1 if into else 2), s // 2,
              s * 3 // 4, s // 4, max(1, s // 12))
    return f


def with_emblem_drawn(fn, emblem, corner="br"):
    def make():
        img = canvas()
        fn(img)
        em = tango(emblem).shrink(2)
        img.blit(em, 16 - em.w if "r" in corner else 0, 16 - em.h if "b" in corner else 0)
        return img
    return make


# name -> (maker, depth, source text)
def recipes():
    T, TE, TT, D = tango_icon, tango_emblem, tango_tinted, drawn
    r = {
        "png_error_red_32": (T("dialog-error", 32), 32, "status/dialog-error"),
        "png_information_blue_32": (T("dialog-information", 32), 32, "status/dialog-information"),
        "png_question_green_32": (TT("help-browser", (60, 200, 60), 32), 32, "apps/help-browser, tinted"),
        "png_question_red_32": (TT("help-browser", (230, 60, 50), 32), 32, "apps/help-browser, tinted"),
        "png_SaveQuestion": (TE("document-save", "help-browser", 32), 32, "actions/document-save + help-browser"),
        "png_ExitQuestion": (TE("system-log-out", "help-browser", 32), 32, "actions/system-log-out + help-browser"),
        "sb_std_new": (T("document-new"), 32, "actions/document-new"),
        "sb_std_add": (T("list-add"), 32, "actions/list-add"),
        "sb_std_delete": (T("edit-delete"), 32, "actions/edit-delete"),
        "sb_std_cancel": (T("gtk-cancel"), 32, "actions/gtk-cancel"),
        "sb_std_help": (T("help-browser"), 32, "apps/help-browser"),
        "sb_std_modify": (T("accessories-text-editor"), 32, "apps/accessories-text-editor"),
        "sb_std_ok": (D(d_check), 24, "drawn"),
        "sb_std_accept": (D(d_accept), 24, "drawn"),
        "sb_std_stop": (T("process-stop"), 32, "actions/process-stop"),
        "sb_std_no": (D(d_no), 4, "drawn"),
        "sb_std_undo": (T("edit-undo"), 32, "actions/edit-undo"),
        "sb_std_redo": (T("edit-redo"), 32, "actions/edit-redo"),
        "sb_std_open": (T("document-open"), 32, "actions/document-open"),
        "sb_std_open_blue": (TT("document-open", (90, 140, 255)), 32, "actions/document-open, tinted"),
        "sb_std_open_execute": (TE("document-open", "media-playback-start"), 32,
                                "actions/document-open + media-playback-start"),
        "sb_std_save": (T("document-save"), 32, "actions/document-save"),
        "sb_std_save_blue": (TT("document-save", (90, 140, 255)), 32, "actions/document-save, tinted"),
        "sb_std_save_as": (T("document-save-as"), 32, "actions/document-save-as"),
        "sb_std_exit": (T("system-log-out"), 32, "actions/system-log-out"),
        "sb_std_on": (D(d_power(True)), 24, "drawn"),
        "sb_std_off": (D(d_power(False)), 24, "drawn"),
        "sb_std_cut": (T("edit-cut"), 32, "actions/edit-cut"),
        "sb_std_copy": (T("edit-copy"), 32, "actions/edit-copy"),
        "sb_std_paste": (T("edit-paste"), 32, "actions/edit-paste"),
        "sb_std_select_all": (T("edit-select-all"), 32, "actions/edit-select-all"),
        "sb_std_remove": (T("list-remove"), 32, "actions/list-remove"),
        "sb_std_article": (T("x-office-document"), 32, "mimetypes/x-office-document"),
        "sb_std_article_inactive": (lambda: tango("x-office-document").greyed(), 32,
                                    "mimetypes/x-office-document, greyed"),
        "sb_std_article_properties": (T("document-properties"), 32, "actions/document-properties"),
        "sb_std_users": (T("system-users"), 32, "apps/system-users"),
        "sb_std_user_alone": (T("kuser"), 32, "apps/kuser"),
        "sb_std_refresh": (T("view-refresh"), 32, "actions/view-refresh"),
        "sb_std_discussion": (T("internet-group-chat"), 32, "apps/internet-group-chat"),
        "sb_std_validation": (with_emblem_drawn(d_doc_kind("text"), "emblem-favorite"), 24,
                              "drawn + emblems/emblem-favorite"),
        "sb_std_morvane": (D(d_morvane), 24, "drawn"),
        "sb_std_info": (T("dialog-information"), 32, "status/dialog-information"),
        "sb_std_doc_info": (TE("x-office-document", "dialog-information"), 32,
                            "mimetypes/x-office-document + dialog-information"),
        "sb_std_back": (T("go-previous"), 32, "actions/go-previous"),
        "sb_std_forward": (T("go-next"), 32, "actions/go-next"),
        "sb_std_pointer": (D(d_pointer), 4, "drawn"),
        "sb_std_pan": (D(d_pan), 4, "drawn"),
        "sb_std_extents": (T("view-fullscreen"), 32, "actions/view-fullscreen"),
        "sb_std_execute": (T("application-x-executable"), 32, "mimetypes/application-x-executable"),
        "sb_std_execute_doc": (TE("x-office-document", "media-playback-start"), 32,
                               "mimetypes/x-office-document + media-playback-start"),
        "sb_std_zoom_in": (D(d_zoom("+")), 24, "drawn"),
        "sb_std_zoom_out": (D(d_zoom("-")), 24, "drawn"),
        "sb_std_zoom_all": (D(d_zoom("all")), 24, "drawn"),
        "sb_std_zoom_page": (D(d_zoom("page")), 24, "drawn"),
        "sb_std_desktop": (T("user-desktop"), 32, "places/user-desktop"),
        "sb_std_doc_pdf": (T("gnome-mime-application-pdf"), 32, "mimetypes/gnome-mime-application-pdf"),
        "sb_std_mail": (T("internet-mail"), 32, "apps/internet-mail"),
        "sb_std_mail_new": (T("mail-message-new"), 32, "actions/mail-message-new"),
        "sb_std_mail_reply": (T("mail-reply-sender"), 32, "actions/mail-reply-sender"),
        "sb_std_bookmarks": (T("bookmark-new"), 32, "actions/bookmark-new"),
        "sb_std_favourites": (T("emblem-favorite"), 32, "emblems/emblem-favorite"),
        "sb_std_colors": (T("preferences-desktop-theme"), 32, "apps/preferences-desktop-theme"),
        "sb_std_earth": (T("gnome-globe"), 32, "categories/gnome-globe"),
        "sb_engrenage": (T("applications-system"), 32, "categories/applications-system"),
        "sb_agence": (T("network-workgroup"), 32, "places/network-workgroup"),
        "sb_mail_info_mail": (T("mail-forward"), 32, "actions/mail-forward"),
        "sb_mail_info_edit": (TE("internet-mail", "accessories-text-editor"), 32,
                              "apps/internet-mail + accessories-text-editor"),
        "sb_mail_info_info": (TE("internet-mail", "dialog-information"), 32,
                              "apps/internet-mail + dialog-information"),
        "sb_mail_info_attention": (TE("internet-mail", "dialog-warning"), 32, "apps/internet-mail + dialog-warning"),
        "sb_mail_info_key": (TE("internet-mail", "emblem-readonly"), 32, "apps/internet-mail + emblem-readonly"),
        "sb_std_print": (T("document-print"), 32, "actions/document-print"),
        "sb_std_printpreview": (T("document-print-preview"), 32, "actions/document-print-preview"),
        "sb_std_printersetup": (TE("printer", "preferences-system"), 32, "devices/printer + preferences-system"),
        "sb_std_fax": (T("printer-remote"), 32, "devices/printer-remote"),
        "sb_std_export": (TE("x-office-document", "go-next"), 32, "mimetypes/x-office-document + go-next"),
        "sb_std_grid": (D(d_grid), 24, "drawn"),
        "sb_std_barchart": (D(d_barchart), 4, "drawn"),
        "sb_chart_stat": (D(d_chart_stat), 4, "drawn"),
        "sb_chart_table": (T("x-office-spreadsheet"), 32, "mimetypes/x-office-spreadsheet"),
        "sb_chart_henry_curve": (D(d_henry), 4, "drawn"),
        "sb_std_tree": (D(d_tree), 4, "drawn"),
        "sb_std_lock_closed": (T("emblem-readonly"), 32, "emblems/emblem-readonly"),
        "sb_std_lock_open": (D(d_lock(True)), 24, "drawn"),
        "sb_std_primary_key": (D(d_key), 24, "drawn"),
        "sb_std_filter": (D(d_filter), 24, "drawn"),
        "sb_std_filter_group": (D(d_filter_group), 24, "drawn"),
        "sb_std_find": (T("edit-find"), 32, "actions/edit-find"),
        "sb_std_goto": (T("go-jump"), 32, "actions/go-jump"),
        "sb_std_goto_view": (TE("go-jump", "system-search"), 32, "actions/go-jump + system-search"),
        "sb_std_goto_edit": (TE("go-jump", "accessories-text-editor"), 32,
                             "actions/go-jump + accessories-text-editor"),
        "sb_std_goto_add": (TE("go-jump", "list-add"), 32, "actions/go-jump + list-add"),
        "sb_std_goto_del": (TE("go-jump", "list-remove"), 32, "actions/go-jump + list-remove"),
        "sb_std_calculator": (T("accessories-calculator"), 32, "apps/accessories-calculator"),
        "sb_std_consult": (T("system-search"), 32, "actions/system-search"),
        "sb_std_edit": (T("accessories-text-editor"), 32, "apps/accessories-text-editor"),
        "sb_std_display_bigicons": (D(d_display("big")), 4, "drawn"),
        "sb_std_display_detail": (D(d_display("detail")), 4, "drawn"),
        "sb_std_display_list": (D(d_display("list")), 4, "drawn"),
        "sb_std_display_smallicons": (D(d_display("small")), 4, "drawn"),
        "sb_std_display_stateicons": (D(d_display("state")), 4, "drawn"),
        "sb_std_doc_linked_from": (D(d_doc_linked(False)), 24, "drawn"),
        "sb_std_doc_linked_to": (D(d_doc_linked(True)), 24, "drawn"),
        "sb_std_doc_versions": (D(d_versions), 24, "drawn"),
        "sb_std_folder": (T("folder"), 32, "places/folder"),
        "sb_std_folder_open": (T("folder-open"), 32, "status/folder-open"),
        "sb_std_folder_up": (TE("folder", "go-up"), 32, "places/folder + go-up"),
        "sb_std_properties": (T("document-properties"), 32, "actions/document-properties"),
        "sb_std_properties2": (T("preferences-system"), 32, "categories/preferences-system"),
        "sb_std_options": (T("preferences-desktop"), 32, "categories/preferences-desktop"),
        "sb_std_logigramme": (D(d_logigramme), 24, "drawn"),
        "sb_std_text": (T("text-x-generic"), 32, "mimetypes/text-x-generic"),
        "sb_std_newbox": (D(d_newbox), 24, "drawn"),
        "sb_std_calendar": (T("office-calendar"), 32, "apps/office-calendar"),
        "sb_std_config": (T("applications-system"), 32, "categories/applications-system"),
        "sb_std_checklist": (D(d_checklist), 4, "drawn"),
        "sb_equip_edit": (TE("computer", "accessories-text-editor"), 32, "devices/computer + accessories-text-editor"),
        "sb_equip_search": (TE("computer", "system-search"), 32, "devices/computer + system-search"),
        "sb_temperature": (D(d_thermometer), 24, "drawn"),
        "sb_light": (D(d_light), 24, "drawn"),
        "sb_crosslights": (D(traffic_light), 4, "drawn"),
        "sb_stop": (D(d_stop), 4, "drawn"),
        "sb_no_way": (D(d_no_way), 4, "drawn"),
        "sb_hand_ok": (D(d_hand_ok), 24, "drawn"),
        "sb_select_square": (D(d_select_square), 4, "drawn"),
        "sb_approbation": (D(d_approbation), 24, "drawn"),
        "sb_doc_state_retire": (D(d_retire), 24, "drawn"),
        "sb_restrict": (T("emblem-unreadable"), 32, "emblems/emblem-unreadable"),
        "sb_Under_Construction": (D(d_under_construction), 4, "drawn"),
        "sb_container": (T("package-x-generic"), 32, "mimetypes/package-x-generic"),
        "sb_container_out": (D(d_box_variant("out")), 24, "drawn"),
        "sb_cont_add_item": (D(d_box_variant("item")), 24, "drawn"),
        "sb_cont_add_lot": (D(d_box_variant("lot")), 24, "drawn"),
        "sb_lot": (D(d_lot), 24, "drawn"),
        "sb_etiquette": (D(d_etiquette), 24, "drawn"),
        "sb_copy_blue": (TT("edit-copy", (90, 140, 255)), 32, "actions/edit-copy, tinted"),
        "sb_document": (T("x-office-document"), 32, "mimetypes/x-office-document"),
        "sb_doc_rawdoc": (D(d_doc_kind("raw")), 24, "drawn"),
        "sb_doc_color": (D(d_doc_kind("color")), 24, "drawn"),
        "sb_doc_script": (D(d_doc_kind("script")), 24, "drawn"),
        "sb_doc_text": (D(d_doc_kind("text")), 4, "drawn"),
        "sb_doc_folio": (D(d_doc_kind("folio")), 24, "drawn"),
        "sb_doc_formular": (D(d_doc_kind("formular")), 4, "drawn"),
        "sb_doc_view": (D(d_doc_kind("view")), 24, "drawn"),
        "sb_doc_sql": (D(d_doc_kind("sql")), 24, "drawn"),
        "sb_std_decimals_more": (D(d_decimals(True)), 4, "drawn"),
        "sb_std_decimals_less": (D(d_decimals(False)), 4, "drawn"),
        "sb_sum": (D(d_sum), 4, "drawn"),
        "sb_play_play": (T("media-playback-start"), 32, "actions/media-playback-start"),
        "sb_play_pause": (T("media-playback-pause"), 32, "actions/media-playback-pause"),
        "sb_play_stop": (T("media-playback-stop"), 32, "actions/media-playback-stop"),
        "sb_home": (T("go-home"), 32, "actions/go-home"),
        "sb_help_round": (T("help-browser"), 32, "apps/help-browser"),
        "sb_font_bold": (T("format-text-bold"), 32, "actions/format-text-bold"),
        "sb_font_underline": (T("format-text-underline"), 32, "actions/format-text-underline"),
        "sb_font_italic": (T("format-text-italic"), 32, "actions/format-text-italic"),
        "sb_font_select": (T("preferences-desktop-font"), 32, "apps/preferences-desktop-font"),
        "sb_coffee": (D(d_coffee), 8, "drawn"),
        "sb_chemical": (D(d_chemical), 8, "drawn"),
        "sb_orchestra": (D(d_orchestra), 8, "drawn"),
        "sb_gear": (D(d_gear), 24, "drawn"),
        "sb_gti": (D(d_gti(False)), 24, "drawn"),
        "sb_gti_panel": (D(d_gti(True)), 24, "drawn"),
        "sb_grid": (D(d_grid), 4, "drawn"),
        "sb_chip": (D(d_chip), 4, "drawn"),
        "sb_partener": (T("system-users"), 32, "apps/system-users"),
        "sb_time": (T("appointment-new"), 32, "actions/appointment-new"),
        "sb_camera": (T("camera-photo"), 32, "devices/camera-photo"),
        "sb_yinyang": (D(d_yinyang), 8, "drawn"),
        "sb_attachment_small": (small_attachment, 32, "status/mail-attachment, halved"),
        "sb_attachment": (T("mail-attachment"), 32, "status/mail-attachment"),
        "sb_link": (D(d_link(False)), 4, "drawn"),
        "sb_link_service": (D(d_link(True)), 24, "drawn"),
        "sb_macro": (D(d_macro), 4, "drawn"),
        "sb_extract": (D(d_extract), 24, "drawn"),
        "sb_number": (D(d_number), 4, "drawn"),
        "sb_type": (D(d_type), 4, "drawn"),
        "sb_tree_classif": (D(d_tree_classif), 4, "drawn"),
        "sb_key_word": (D(d_key_word), 24, "drawn"),
        "sb_writer": (T("accessories-text-editor"), 32, "apps/accessories-text-editor"),
        "sb_mask_user": (with_emblem_drawn(d_mask(), "kuser"), 24, "drawn + apps/kuser"),
        "sb_mask_mail": (with_emblem_drawn(d_mask(), "internet-mail"), 24, "drawn + apps/internet-mail"),
        "sb_mask_attachment": (with_emblem_drawn(d_mask(), "mail-attachment"), 24,
                               "drawn + status/mail-attachment"),
        "sb_sign-in-16": (D(d_sign(True, 16)), 32, "drawn"),
        "sb_sign-out-16": (D(d_sign(False, 16)), 32, "drawn"),
        "sb_sign-in-24": (D(d_sign(True, 24), 24), 32, "drawn"),
        "sb_sign-out-24": (D(d_sign(False, 24), 24), 32, "drawn"),
    }
    for side in ("left", "center", "right", "top", "middle", "bottom"):
        r["sb_align_" + side] = (D(d_align(side)), 4, "drawn")
    r["sb_sort_asc"] = (D(d_sort(True)), 4, "drawn")
    r["sb_sort_desc"] = (D(d_sort(False)), 4, "drawn")
    for d in ("up", "down", "left", "right"):
        r["sb_arrow_" + d] = (D(d_arrow(d)), 4, "drawn")
        r["sb_arrow_%s_dbl" % d] = (D(d_arrow(d, True)), 4, "drawn")
    r["sb_arrow_up_curveright"] = (D(d_arrow_curve), 4, "drawn")
    r["sb_arrow2_left"] = (D(d_arrow("left", style=2)), 24, "drawn")
    r["sb_arrow2_right"] = (D(d_arrow("right", style=2)), 24, "drawn")
    r["sb_arrow3_up"] = (D(d_arrow("up", style=3)), 24, "drawn")
    r["sb_arrow3_down"] = (D(d_arrow("down", style=3)), 24, "drawn")
    r["sb_arrow_transfert"] = (D(d_transfert), 4, "drawn")
    for kind in ("textarea", "rectangle", "line", "picture", "arrow", "link", "ellipse", "clock", "button",
                 "gauge", "statviewer", "customarea"):
        r["sb_draw_" + kind] = (D(d_draw(kind)), 24 if kind in ("picture", "clock", "statviewer") else 4, "drawn")
    r["sb_draw_sendtoback"] = (D(d_draw("back")), 4, "drawn")
    r["sb_draw_bringtofront"] = (D(d_draw("front")), 4, "drawn")
    r["sb_font_smaller"] = (D(d_font("smaller")), 4, "drawn")
    r["sb_font_bigger"] = (D(d_font("bigger")), 4, "drawn")
    r["sb_task_infos"] = (D(d_task_infos), 24, "drawn")
    for kind, depth in (("", 24), ("delete", 24), ("edit", 24), ("new", 24), ("many", 24)):
        r["sb_note" + ("_" + kind if kind else "")] = (D(d_note(kind)), depth, "drawn")
    r["sb_comment_add"] = (D(d_comment(False)), 24, "drawn")
    r["sb_comment_edit"] = (D(d_comment(True)), 24, "drawn")
    r["sb_truck"] = (D(d_truck), 4, "drawn")
    r["sb_barcode"] = (D(d_barcode), 4, "drawn")
    r["sb_bullets"] = (D(d_bullets), 4, "drawn")
    r["sb_wizard"] = (D(d_wizard), 24, "drawn")
    for kind in ("hint", "lozange", "bulle", "pointer"):
        r["sb_help_" + kind] = (D(d_help(kind)), 4 if kind in ("lozange", "pointer") else 24, "drawn")
    r["sb_compile1"] = (D(d_compile(False)), 24, "drawn")
    r["sb_compile2"] = (D(d_compile(True)), 24, "drawn")
    r["sb_line_highlight"] = (D(d_line_highlight), 4, "drawn")
    r["sb_statsource"] = (D(d_statsource("")), 24, "drawn")
    for kind in ("csv", "pln", "sql", "trs", "doc_access", "xlist"):
        r["sb_statsource_" + kind] = (D(d_statsource(kind)), 24, "drawn")
    r["sb_opc_data"] = (D(d_opc(False)), 4, "drawn")
    r["sb_opc_ae"] = (D(d_opc(True)), 4, "drawn")
    r["sb_plus"] = (D(d_plus), 4, "drawn")
    r["sb_minus"] = (D(d_minus), 4, "drawn")
    for kind in ("row_delete", "row_insert", "transpose", "column_width", "span"):
        r["sb_grid_" + kind] = (D(d_grid_op(kind)), 4, "drawn")
    r["sb_column"] = (D(d_column), 4, "drawn")
    r["sb_copy_down"] = (D(d_copy_dir(True)), 4, "drawn")
    r["sb_copy_right"] = (D(d_copy_dir(False)), 4, "drawn")
    r["sb_brush"] = (D(d_brush), 24, "drawn")
    for kind in ("into", "over", "out", "cursor"):
        r["sb_step_" + kind] = (D(d_step(kind)), 4, "drawn")
    r["sb_gauge_circular"] = (D(d_gauge_circular), 24, "drawn")
    r["sb_table_wizard"] = (D(d_table_wizard), 24, "drawn")
    for name, parts in (("top", ["top"]), ("all", ["top", "bottom", "left", "right", "h", "v"]),
                        ("bottom", ["bottom"]), ("centercross", ["h", "v"]), ("centerhoriz", ["h"]),
                        ("centervert", ["v"]), ("left", ["left"]), ("none", []),
                        ("outer", ["top", "bottom", "left", "right"]), ("right", ["right"]),
                        ("leftright", ["left", "right"]), ("topbottom", ["top", "bottom"])):
        r["sb_borders_" + name] = ((lambda p: lambda: borders(p))(parts), 4, "drawn")
    r["sb_borders_edit"] = (with_emblem_drawn(lambda img: img.blit(borders(["top", "left"]), 0, 0),
                                              "accessories-text-editor"), 24, "drawn + apps/accessories-text-editor")
    r["sb_print_single"] = (D(d_print("single")), 4, "drawn")
    r["sb_print_range"] = (D(d_print("range")), 4, "drawn")
    r["sb_bool_and"] = (D(d_bool("and")), 4, "drawn")
    r["sb_bool_or"] = (D(d_bool("or")), 4, "drawn")
    r["sb_bool_xor"] = (D(d_bool("xor")), 4, "drawn")
    r["sb_bool_negative"] = (D(d_bool("negative")), 4, "drawn")
    return r


def small_attachment():
    img = canvas()
    img.blit(tango("mail-attachment").shrink(2), 4, 4)
    return img


# ---- BMP writing

def flatten(img, palette=None):
    """Opaque pixels (alpha 128 or more) keep their colour, moved off the key colour; the rest and
    the bottom-left pixel become the key. With a palette, colours map to its nearest non-key entry."""
    out = []
    for y in range(img.h):
        row = []
        for x in range(img.w):
            r, g, b, a = img.px[y][x]
            if a < 128 or (x == 0 and y == img.h - 1):
                row.append(KEY)
                continue
            c = (r, g, b)
            if palette:
                c = min((p for p in palette if p != KEY),
                        key=lambda p: (p[0] - r) ** 2 + (p[1] - g) ** 2 + (p[2] - b) ** 2)
            elif c == KEY:
                c = (254, 0, 254)
            row.append(c)
        out.append(row)
    return out


def bmp(img, depth):
    w, h = img.w, img.h
    if depth == 32:
        rows = [b"".join(bytes((p[2], p[1], p[0], p[3])) if p[3] else b"\0\0\0\0" for p in img.px[y])
                for y in range(h)]
        # The bottom-left pixel stays transparent in 32-bit icons too, as a keyed reader expects.
        palette = b""
    elif depth == 24:
        flat = flatten(img)
        rows = []
        for y in range(h):
            row = b"".join(bytes((c[2], c[1], c[0])) for c in flat[y])
            rows.append(row + b"\0" * (-len(row) % 4))
        palette = b""
    else:
        if depth == 4:
            colours = VGA
            flat = flatten(img, VGA)
        else:
            flat = flatten(img)
            colours = [KEY] + sorted({c for row in flat for c in row} - {KEY})
            if len(colours) > 256:
                raise ValueError("too many colours for 8 bits")
            colours += [(0, 0, 0)] * (256 - len(colours))
        index = {c: i for i, c in enumerate(colours)}
        rows = []
        for y in range(h):
            idx = [index[c] for c in flat[y]]
            if depth == 8:
                row = bytes(idx)
            else:
                row = bytes((idx[i] << 4) | (idx[i + 1] if i + 1 < w else 0) for i in range(0, w, 2))
            rows.append(row + b"\0" * (-len(row) % 4))
        palette = b"".join(bytes((c[2], c[1], c[0], 0)) for c in colours)
    pixels = b"".join(reversed(rows))  # bottom-up
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, depth, 0, len(pixels), 2835, 2835,
                       len(palette) // 4, 0)
    return header + info + palette + pixels


def size_of(name):
    if name.startswith("png_"):
        return 32
    if name.endswith("-24"):
        return 24
    return 16


def main():
    global TANGO
    parser = argparse.ArgumentParser()
    parser.add_argument("--tango", default="/usr/share/icons/Tango")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                       "resources", "icons"))
    args = parser.parse_args()
    TANGO = args.tango
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    table = recipes()
    missing = [n for n in NAMES if n not in table]
    extra = [n for n in table if n not in NAMES]
    if missing or extra or len(NAMES) != 288 or len(set(NAMES)) != 288:
        sys.exit("name table mismatch: missing %s, extra %s" % (missing, extra))
    sources, depths = [], {}
    for name in NAMES:
        make, depth, source = table[name]
        img = make()
        if img.w != size_of(name) or img.h != size_of(name):
            sys.exit("%s: %dx%d, expected %d" % (name, img.w, img.h, size_of(name)))
        # The key pixel is transparent in every icon.
        img.px[img.h - 1][0] = (0, 0, 0, 0)
        with open(os.path.join(out, name + ".bmp"), "wb") as f:
            f.write(bmp(img, depth))
        sources.append("%s\t%d x %d\t%d-bit\t%s" % (name, img.w, img.h, depth, source))
        depths[depth] = depths.get(depth, 0) + 1
    with open(os.path.join(out, "order.txt"), "w") as f:
        f.write("# The standard icons in archive order (packed by tools/sfs_tool at build time).\n")
        for name in NAMES:
            f.write(name + ".bmp\n")
    with open(os.path.join(out, "SOURCES.txt"), "w") as f:
        f.write("# Made by tools/make_standard_icons.py from the Tango icon theme (Debian package\n"
                "# tango-icon-theme, public domain: COPYRIGHT.tango) or drawn by it.\n"
                "# name\tsize\tdepth\tsource (Tango folder/name at the icon's size, or drawn)\n")
        f.write("\n".join(sources) + "\n")
    copyright_file = "/usr/share/doc/tango-icon-theme/copyright"
    if os.path.exists(copyright_file):
        shutil.copyfile(copyright_file, os.path.join(out, "COPYRIGHT.tango"))
    print("%d icons; depths %s" % (len(NAMES), sorted(depths.items())))


if __name__ == "__main__":
    main()
