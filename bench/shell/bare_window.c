/* The reference: a bare GTK 3 + WebKitGTK window loading a one-line page. Prints "loaded" when the load
 * finishes, then keeps running until killed. Arguments: the window's width and height (default 1280 by 832,
 * the application's main window: the web process's drawing buffers grow with the window's area). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("loaded\n");
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  int width = argc > 2 ? atoi(argv[1]) : 1280;
  int height = argc > 2 ? atoi(argv[2]) : 832;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>hello</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
