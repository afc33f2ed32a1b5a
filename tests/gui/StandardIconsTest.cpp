// The standard icons: the embedded archive holds the whole set in its documented order, lookups
// scale and cache as documented (63 icons, hits past position 32 promoted), the collection keys
// non-32-bit icons on their bottom-left pixel, and the standard-icon image list picks images by
// name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "Libraries/CSIImageList.h"
#include "Libraries/USFSObject.h"
#include "Libraries/UStandardIcons.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Unicode.h"

namespace vt {
namespace {

// The icon names in archive order, as the set is documented.
const char* const kIconNames =
    "png_error_red_32 png_information_blue_32 png_question_green_32 png_question_red_32 "
    "png_SaveQuestion png_ExitQuestion sb_std_new sb_std_add sb_std_delete sb_std_cancel "
    "sb_std_help sb_std_modify sb_std_ok sb_std_accept sb_std_stop sb_std_no sb_std_undo "
    "sb_std_redo sb_std_open sb_std_open_blue sb_std_open_execute sb_std_save sb_std_save_blue "
    "sb_std_save_as sb_std_exit sb_std_on sb_std_off sb_std_cut sb_std_copy sb_std_paste "
    "sb_std_select_all sb_std_remove sb_std_article sb_std_article_inactive "
    "sb_std_article_properties sb_std_users sb_std_user_alone sb_std_refresh sb_std_discussion "
    "sb_std_validation sb_std_morvane sb_std_info sb_std_doc_info sb_std_back sb_std_forward "
    "sb_std_pointer sb_std_pan sb_std_extents sb_std_execute sb_std_execute_doc sb_std_zoom_in "
    "sb_std_zoom_out sb_std_zoom_all sb_std_zoom_page sb_std_desktop sb_std_doc_pdf sb_std_mail "
    "sb_std_mail_new sb_std_mail_reply sb_std_bookmarks sb_std_favourites sb_std_colors "
    "sb_std_earth sb_engrenage sb_agence sb_mail_info_mail sb_mail_info_edit sb_mail_info_info "
    "sb_mail_info_attention sb_mail_info_key sb_std_print sb_std_printpreview "
    "sb_std_printersetup sb_std_fax sb_std_export sb_std_grid sb_std_barchart sb_chart_stat "
    "sb_chart_table sb_chart_henry_curve sb_std_tree sb_std_lock_closed sb_std_lock_open "
    "sb_std_primary_key sb_std_filter sb_std_filter_group sb_std_find sb_std_goto "
    "sb_std_goto_view sb_std_goto_edit sb_std_goto_add sb_std_goto_del sb_std_calculator "
    "sb_std_consult sb_std_edit sb_std_display_bigicons sb_std_display_detail "
    "sb_std_display_list sb_std_display_smallicons sb_std_display_stateicons "
    "sb_std_doc_linked_from sb_std_doc_linked_to sb_std_doc_versions sb_std_folder "
    "sb_std_folder_open sb_std_folder_up sb_std_properties sb_std_properties2 sb_std_options "
    "sb_std_logigramme sb_std_text sb_std_newbox sb_std_calendar sb_std_config sb_std_checklist "
    "sb_equip_edit sb_equip_search sb_temperature sb_light sb_crosslights sb_stop sb_no_way "
    "sb_hand_ok sb_select_square sb_approbation sb_doc_state_retire sb_restrict "
    "sb_Under_Construction sb_container sb_container_out sb_cont_add_item sb_cont_add_lot sb_lot "
    "sb_etiquette sb_copy_blue sb_document sb_doc_rawdoc sb_doc_color sb_doc_script sb_doc_text "
    "sb_doc_folio sb_doc_formular sb_doc_view sb_doc_sql sb_std_decimals_more "
    "sb_std_decimals_less sb_sum sb_align_left sb_align_center sb_align_right sb_align_top "
    "sb_align_middle sb_align_bottom sb_sort_asc sb_sort_desc sb_arrow_up sb_arrow_up_dbl "
    "sb_arrow_up_curveright sb_arrow_down sb_arrow_down_dbl sb_arrow_left sb_arrow_left_dbl "
    "sb_arrow_right sb_arrow_right_dbl sb_arrow2_left sb_arrow2_right sb_arrow3_up "
    "sb_arrow3_down sb_arrow_transfert sb_draw_textarea sb_draw_rectangle sb_draw_line "
    "sb_draw_picture sb_draw_arrow sb_draw_link sb_draw_ellipse sb_draw_sendtoback "
    "sb_draw_bringtofront sb_draw_clock sb_draw_button sb_draw_gauge sb_draw_statviewer "
    "sb_draw_customarea sb_font_smaller sb_font_bigger sb_font_bold sb_font_underline "
    "sb_font_italic sb_font_select sb_task_infos sb_note sb_note_delete sb_note_edit sb_note_new "
    "sb_note_many sb_comment_add sb_comment_edit sb_home sb_truck sb_barcode sb_bullets "
    "sb_wizard sb_help_round sb_help_hint sb_help_lozange sb_help_bulle sb_help_pointer "
    "sb_compile1 sb_compile2 sb_play_play sb_play_pause sb_play_stop sb_line_highlight "
    "sb_statsource sb_statsource_csv sb_statsource_pln sb_statsource_sql sb_statsource_trs "
    "sb_statsource_doc_access sb_statsource_xlist sb_opc_data sb_opc_ae sb_plus sb_minus "
    "sb_grid_row_delete sb_grid_row_insert sb_grid_transpose sb_grid_column_width sb_grid_span "
    "sb_column sb_copy_down sb_copy_right sb_brush sb_step_into sb_step_over sb_step_out "
    "sb_step_cursor sb_gauge_circular sb_table_wizard sb_borders_top sb_borders_all "
    "sb_borders_bottom sb_borders_centercross sb_borders_centerhoriz sb_borders_centervert "
    "sb_borders_left sb_borders_none sb_borders_outer sb_borders_right sb_borders_edit "
    "sb_borders_leftright sb_borders_topbottom sb_print_single sb_print_range sb_coffee "
    "sb_chemical sb_orchestra sb_gear sb_gti sb_gti_panel sb_grid sb_chip sb_partener sb_time "
    "sb_camera sb_yinyang sb_attachment_small sb_attachment sb_link sb_link_service sb_macro "
    "sb_extract sb_number sb_type sb_tree_classif sb_key_word sb_writer sb_bool_and sb_bool_or "
    "sb_bool_xor sb_bool_negative sb_mask_user sb_mask_mail sb_mask_attachment sb_sign-in-16 "
    "sb_sign-out-16 sb_sign-in-24 sb_sign-out-24 ";

std::vector<String> DocumentedNames() {
  std::vector<String> names;
  std::istringstream in(kIconNames);
  for (std::string n; in >> n;) names.push_back(U(n));
  return names;
}

int DocumentedSize(const String& name) {
  if (name.rfind(u"png_", 0) == 0) return 32;
  if (name.size() > 3 && name.compare(name.size() - 3, 3, u"-24") == 0) return 24;
  return 16;
}

int RefCountOf(const Ref<IBitmap>& b) { return dynamic_cast<TXBitmap*>(b.get())->RefCount(); }

class StandardIcons : public ::testing::Test {
 protected:
  void SetUp() override { ClearStandardIconCache(); }
  void TearDown() override { ClearStandardIconCache(); }
};

// Every documented name is in the archive's root, in order, and resolves at 96 and 144 ppi at
// its documented size; the set ships 32, 24, 8 and 4-bit icons so every drawing path runs.
TEST_F(StandardIcons, EmbeddedSetMatchesTheDocumentedList) {
  const std::vector<String> names = DocumentedNames();
  ASSERT_EQ(names.size(), 288u);
  OpenStandardIcons();
  std::string_view data;
  ASSERT_TRUE(FindResource("DATA", "SFS_ICONS", data));
  std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateFromString(RawByteString(data)));
  TSFSDirectory* root = sfs->Root();
  ASSERT_EQ(root->FileCount(), 288);
  EXPECT_EQ(root->DirectoryCount(), 0);
  std::map<TPixelFormat, int> depths;
  for (int i = 0; i < 288; ++i) {
    const String& name = names[static_cast<size_t>(i)];
    EXPECT_EQ(root->Files(i)->Name(), name) << i;
    EXPECT_EQ(root->Files(i)->CompressionStyle(), csUCL);
    const Ref<IBitmap> icon = GetStandardIcon(name, 96);
    ASSERT_TRUE(icon) << ToUTF8(name);
    const int size = DocumentedSize(name);
    EXPECT_EQ(icon->GetWidth(), size) << ToUTF8(name);
    EXPECT_EQ(icon->GetHeight(), size) << ToUTF8(name);
    ++depths[icon->GetPixelFormat()];
    const Ref<IBitmap> big = GetStandardIcon(name, 144);
    ASSERT_TRUE(big) << ToUTF8(name);
    EXPECT_EQ(big->GetWidth(), 144 * size / 96) << ToUTF8(name);
  }
  for (TPixelFormat pf : {pf32bit, pf24bit, pf8bit, pf4bit}) EXPECT_GT(depths[pf], 0) << pf;
  EXPECT_EQ(depths[pf32bit] + depths[pf24bit] + depths[pf8bit] + depths[pf4bit], 288);
}

// Nothing to find gives nil and caches nothing; names in the cache are compared exactly.
TEST_F(StandardIcons, UnknownNamesGiveNil) {
  for (const char16_t* name : {u"", u"no_such_icon", u"..\\sb_std_ok", u"sb_std_ok\\x"}) {
    EXPECT_FALSE(StandardIconExists(name)) << ToUTF8(name);
    EXPECT_FALSE(GetStandardIcon(name, 96)) << ToUTF8(name);
    EXPECT_FALSE(GetStandardIcon(name, 144)) << ToUTF8(name);
  }
  EXPECT_TRUE(StandardIconCacheNames().empty());
  EXPECT_TRUE(StandardIconExists(u"SB_STD_OK"));
}

// At 96 ppi the cached bitmap itself comes back; at 144 a new nameless clone 1.5 times as large
// each time, the cached icon keeping its size. Non-32-bit icons are drawn transparent.
TEST_F(StandardIcons, ScalingAndIdentity) {
  const Ref<IBitmap> a = GetStandardIcon(u"sb_std_add", 96);
  const Ref<IBitmap> b = GetStandardIcon(u"sb_std_add", 96);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(dynamic_cast<TXBitmap*>(a.get())->Name(), u"sb_std_add");
  const Ref<IBitmap> c1 = GetStandardIcon(u"sb_std_add", 144);
  const Ref<IBitmap> c2 = GetStandardIcon(u"sb_std_add", 144);
  EXPECT_NE(c1.get(), c2.get());
  EXPECT_NE(c1.get(), a.get());
  EXPECT_EQ(c1->GetWidth(), 24);
  EXPECT_EQ(c1->GetHeight(), 24);
  EXPECT_EQ(dynamic_cast<TXBitmap*>(c1.get())->Name(), u"");
  EXPECT_EQ(a->GetWidth(), 16);
  EXPECT_EQ(GetStandardIcon(u"sb_std_add", 72)->GetWidth(), 12);
  EXPECT_EQ(StandardIconCacheNames(), std::vector<String>{u"sb_std_add"});

  const Ref<IBitmap> keyed = GetStandardIcon(u"sb_std_no", 96);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->GetPixelFormat(), pf4bit);
  EXPECT_TRUE(dynamic_cast<TXBitmap*>(keyed.get())->GetTransparent());
  EXPECT_FALSE(dynamic_cast<TXBitmap*>(a.get())->GetTransparent());
}

// 64 different icons leave the 63 most recent, and the first one loaded is released; a hit at
// position 40 moves to the front, one at 20 stays where it is.
TEST_F(StandardIcons, CacheKeeps63AndPromotesLateHits) {
  const std::vector<String> names = DocumentedNames();
  const Ref<IBitmap> first = GetStandardIcon(names[0], 96);
  EXPECT_EQ(RefCountOf(first), 2);  // ours and the cache's
  for (size_t i = 1; i < 64; ++i) ASSERT_TRUE(GetStandardIcon(names[i], 96));
  std::vector<String> cached = StandardIconCacheNames();
  ASSERT_EQ(cached.size(), 63u);
  EXPECT_EQ(cached.front(), names[63]);
  EXPECT_EQ(cached.back(), names[1]);
  EXPECT_EQ(RefCountOf(first), 1);  // released by the cache

  const String at40 = cached[40];
  GetStandardIcon(at40, 96);
  cached = StandardIconCacheNames();
  EXPECT_EQ(cached[0], at40);
  EXPECT_EQ(cached.size(), 63u);
  const String nowAt20 = cached[20];
  GetStandardIcon(nowAt20, 96);
  EXPECT_EQ(StandardIconCacheNames()[20], nowAt20);
  EXPECT_EQ(StandardIconCacheNames(), cached);
  // At 32 the hit stays, at 33 it moves.
  const String at32 = cached[32], at33 = cached[33];
  GetStandardIcon(at32, 96);
  EXPECT_EQ(StandardIconCacheNames()[32], at32);
  GetStandardIcon(at33, 96);
  EXPECT_EQ(StandardIconCacheNames()[0], at33);

  ClearStandardIconCache();
  EXPECT_TRUE(StandardIconCacheNames().empty());
}

// The collection holds every icon under its upper-case name; a non-32-bit icon is keyed on its
// bottom-left pixel (alpha 0 there, 255 on the drawing), a 32-bit one keeps its own alpha.
TEST_F(StandardIcons, CollectionNamesAndKeyedAlpha) {
  TImageCollection* collection = StandardIconCollection();
  ASSERT_EQ(collection->Count(), 288);
  EXPECT_EQ(collection, StandardIconCollection());
  EXPECT_EQ(collection->Items(12).Name, u"SB_STD_OK");
  EXPECT_EQ(collection->Items(287).Name, u"SB_SIGN-OUT-24");
  EXPECT_EQ(collection->GetIndexByName(u"Sb_Std_Undo"), collection->GetIndexByName(u"SB_STD_UNDO"));
  EXPECT_EQ(collection->Items(collection->GetIndexByName(u"sb_std_undo")).Name, u"SB_STD_UNDO");
  EXPECT_EQ(collection->GetIndexByName(u"nothing"), -1);

  for (const char16_t* name : {u"sb_std_no", u"sb_coffee", u"sb_std_ok"}) {  // 4, 8 and 24 bits
    const QImage img = collection->GetImage(collection->GetIndexByName(name), 16, 16);
    ASSERT_FALSE(img.isNull()) << ToUTF8(name);
    EXPECT_EQ(qAlpha(img.pixel(0, 15)), 0) << ToUTF8(name);
    int opaque = 0, clear = 0, partial = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int a = qAlpha(img.pixel(x, y));
        (a == 255 ? opaque : a == 0 ? clear : partial)++;
      }
    EXPECT_GT(opaque, 10) << ToUTF8(name);
    EXPECT_GT(clear, 10) << ToUTF8(name);
    EXPECT_EQ(partial, 0) << ToUTF8(name);
  }
  const QImage alpha = collection->GetImage(collection->GetIndexByName(u"sb_std_add"), 16, 16);
  int partial = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) partial += qAlpha(alpha.pixel(x, y)) > 0 && qAlpha(alpha.pixel(x, y)) < 255;
  EXPECT_GT(partial, 0);  // anti-aliased edges survive
}

// The image list takes names as comma text, ignoring case, needs no owner, and renders each at
// its own size; setting the names again replaces the images, an empty list keeps them.
TEST_F(StandardIcons, ImageListFromNames) {
  TSIImageList list;
  list.SetStandardImages(u"Sb_Std_Undo,Sb_Std_Cut");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.StandardImages()->Count(), 2);
  TImageCollection* collection = StandardIconCollection();
  EXPECT_EQ(list.Item(0).CollectionIndex, collection->GetIndexByName(u"SB_STD_UNDO"));
  EXPECT_EQ(list.Item(1).Name, u"Sb_Std_Cut");
  EXPECT_EQ(list.ImageCollection(), collection);
  EXPECT_EQ(list.Image(0), collection->GetImage(list.Item(0).CollectionIndex, 16, 16));

  TBitmap bitmap(3, 3, pf32bit);
  EXPECT_TRUE(list.GetBitmap(0, &bitmap)) << "without a change handler";
  // The change handler hears the filled bitmap once, after the icon is drawn.
  std::vector<std::pair<TObject*, int>> changes;
  bitmap.OnChange = [&](TObject* sender) {
    int drawn = 0;
    for (int y = 0; y < bitmap.Height(); ++y)
      for (int x = 0; x < bitmap.Width(); ++x) drawn += qAlpha(bitmap.Image().pixel(x, y)) != 0;
    changes.emplace_back(sender, drawn);
  };
  bitmap.SetSize(3, 3);
  EXPECT_TRUE(list.GetBitmap(1, &bitmap));
  EXPECT_EQ(bitmap.Width(), 16);
  EXPECT_EQ(bitmap.Height(), 16);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, &bitmap);
  EXPECT_GT(changes[0].second, 20) << "called after drawing";

  list.SetSize(32, 32);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Image(0).width(), 32);

  list.SetStandardImages(u"sb_std_ok,sb_std_no,SB_STD_HELP");
  EXPECT_EQ(list.Count(), 3);
  TStringList none;
  list.SetStandardImages(&none);
  EXPECT_EQ(list.Count(), 3);
  // Loading prepares the list from its names once more: still one image per name.
  list.Loaded();
  EXPECT_EQ(list.Count(), 3);
}

// The icon blended and drawn on a white bitmap of size x size, as a control draws it.
QImage DrawnIcon(const Ref<IBitmap>& icon, int size) {
  TBitmap target(size, size, pf32bit);
  target.Canvas()->Brush()->SetColor(clWhite);
  target.Canvas()->FillRect(TRect(0, 0, size, size));
  icon->BlendTo(target.Canvas(), 1, 1);
  icon->DrawTo(target.Canvas(), 3, 3);
  return target.Image().copy();
}

// A bitmap belongs to one thread at a time: off the main thread an icon comes as a bitmap of the
// caller's own (never the cached one, which the main thread draws), so that two threads drawing
// the same icon at once each draw their own, with the same pixels as the main thread's.
TEST_F(StandardIcons, ThreadsDrawIconsOfTheirOwn) {
  const String names[] = {u"sb_std_add", u"sb_std_no"};  // 32-bit with alpha, 4-bit keyed
  std::map<String, Ref<IBitmap>> cached;
  std::map<String, QImage> drawn;
  auto draw = [](const Ref<IBitmap>& icon) { return DrawnIcon(icon, 20); };
  for (const String& name : names) {
    cached[name] = GetStandardIcon(name, 96);
    ASSERT_TRUE(cached[name]) << ToUTF8(name);
    drawn[name] = draw(cached[name]);
  }
  std::atomic<int> shared{0}, unnamed{0}, different{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round)
        for (const String& name : names) {
          const Ref<IBitmap> icon = GetStandardIcon(name, 96);
          shared += icon.get() == cached.at(name).get();
          unnamed += dynamic_cast<TXBitmap*>(icon.get())->Name() != name;
          different += draw(icon) != drawn.at(name);
        }
    });
  for (int round = 0; round < 100; ++round)
    for (const String& name : names) draw(cached.at(name));  // the main thread draws the cached ones meanwhile
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(unnamed.load(), 0);
  EXPECT_EQ(different.load(), 0);
  EXPECT_EQ(GetStandardIcon(names[0], 96).get(), cached[names[0]].get()) << "the main thread keeps the cached one";
}

// The main thread draws cached icons while other threads walk the whole set (each lookup a miss
// that evicts, at 96 and 144 ppi, drawing what they get) and another clears the cache: every
// drawing shows the icon's own pixels.
TEST_F(StandardIcons, MainThreadDrawsWhileOthersEvictAndClear) {
  const std::vector<String> names = DocumentedNames();
  auto draw = [](const Ref<IBitmap>& icon) { return DrawnIcon(icon, 40); };
  const String mainNames[] = {u"sb_std_add", u"sb_std_no", u"png_error_red_32"};
  std::map<String, QImage> expected;
  for (const String& name : mainNames) expected[name] = draw(GetStandardIcon(name, 96));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < names.size(); ++i) {
        const Ref<IBitmap> icon = GetStandardIcon(names[(i + static_cast<size_t>(t) * 97) % names.size()], i % 4 ? 96 : 144);
        if (!icon) ++wrong;
        else draw(icon);
      }
    });
  std::thread clearer([&] {
    while (!stop.load()) {
      ClearStandardIconCache();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 50; ++round)
    for (const String& name : mainNames)
      if (draw(GetStandardIcon(name, 96)) != expected.at(name)) ++wrong;
  for (auto& th : threads) th.join();
  stop = true;
  clearer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Lookups from four threads at once agree with each other and leave a consistent cache.
TEST_F(StandardIcons, ConcurrentLookups) {
  const std::vector<String> names = DocumentedNames();
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < 80; ++i) {
          const String& name = names[(i * 7 + static_cast<size_t>(t) * 13) % 80];
          const Ref<IBitmap> icon = GetStandardIcon(name, (i % 3) ? 96 : 120);
          if (!icon || icon->GetWidth() == 0) ++missing;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(StandardIconCacheNames().size(), 63u);
}

}  // namespace
}  // namespace vt
