/* A PCM device for the tests of the ALSA streams, loaded by alsa-lib as an external plugin: it
 * runs on the monotonic clock like a sound card, so a stream that is late underruns and one that
 * is early waits. Configuration (all optional):
 *
 *   pcm.card { type mirvel_clocked
 *              period_frames 441     # the only period size it accepts
 *              hold_file "/path"     # while this file exists the card's clock stands still
 *              gone_file "/path"     # while this file exists the card is unplugged: it does
 *                                    # not open, and a stream open on it fails for good, as
 *                                    # on a card pulled out (plugging it back makes a new one)
 *              count_file "/path" }  # written on close: "frames sum buffer period", the frames
 *                                    # played, the sum of their samples, and the buffer and
 *                                    # period sizes in frames
 *
 * Only 32-bit float interleaved at 48000 or 44100 Hz, mono or stereo (mono only with a fixed
 * period, whose size is given in bytes to alsa-lib). A capture delivers a ramp
 * that goes on across periods (0, 1, 2, ... as floats), so a lost or repeated frame shows. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int timer;
  char* hold_file;
  char* gone_file;
  char* count_file;
  /* This stream saw its card go: everything on it fails from then on. */
  int dead;
  /* The card's own clock: frames it has played or captured since start, and when it last
   * looked at the monotonic clock. It does not advance while held. */
  uint64_t card_frames;
  double card_remainder;
  struct timespec last_look;
  int running;
  /* What a capture delivers next, and what a playback has been given. */
  uint64_t ramp;
  uint64_t played_frames;
  double played_sum;
} clocked_t;

static double seconds_between(const struct timespec* a, const struct timespec* b) {
  return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

static int held(const clocked_t* c) {
  struct stat st;
  return c->hold_file != NULL && stat(c->hold_file, &st) == 0;
}

static int unplugged(const char* gone_file) {
  struct stat st;
  return gone_file != NULL && stat(gone_file, &st) == 0;
}

/* Whether the stream's card is gone, now or earlier. */
static int dead(clocked_t* c) {
  if (unplugged(c->gone_file)) c->dead = 1;
  return c->dead;
}

/* Advances the card's clock to now, unless held. */
static void tick(clocked_t* c) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (c->running && !held(c)) {
    double frames = seconds_between(&c->last_look, &now) * c->io.rate + c->card_remainder;
    uint64_t whole = (uint64_t)frames;
    c->card_frames += whole;
    c->card_remainder = frames - (double)whole;
  }
  c->last_look = now;
}

static int arm_timer(clocked_t* c, int on) {
  struct itimerspec t;
  memset(&t, 0, sizeof t);
  if (on) {
    long ns = (long)((double)c->io.period_size * 1e9 / c->io.rate);
    t.it_interval.tv_sec = ns / 1000000000L;
    t.it_interval.tv_nsec = ns % 1000000000L;
    t.it_value = t.it_interval;
  }
  return timerfd_settime(c->timer, 0, &t, NULL);
}

static int clocked_start(snd_pcm_ioplug_t* io) {
  clocked_t* c = io->private_data;
  c->running = 1;
  c->card_frames = 0;
  c->card_remainder = 0;
  clock_gettime(CLOCK_MONOTONIC, &c->last_look);
  return arm_timer(c, 1);
}

static int clocked_stop(snd_pcm_ioplug_t* io) {
  clocked_t* c = io->private_data;
  c->running = 0;
  return arm_timer(c, 0);
}

/* After an underrun the stream is prepared again: the card waits to be started anew. */
static int clocked_prepare(snd_pcm_ioplug_t* io) {
  if (dead(io->private_data)) return -ENODEV;
  return clocked_stop(io);
}

/* The card's position in its buffer; an underrun (playback) or overrun (capture) when the
 * application fell more than a buffer behind the card. */
static snd_pcm_sframes_t clocked_pointer(snd_pcm_ioplug_t* io) {
  clocked_t* c = io->private_data;
  if (dead(c)) return -ENODEV;
  tick(c);
  if (!c->running) return 0;
  uint64_t appl = io->appl_ptr;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    /* Played past what it was given: there was nothing to play. */
    if (c->card_frames > appl) return -EPIPE;
  } else if (c->card_frames > appl + io->buffer_size) {
    return -EPIPE;
  }
  return (snd_pcm_sframes_t)(c->card_frames % io->buffer_size);
}

static snd_pcm_sframes_t clocked_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  clocked_t* c = io->private_data;
  if (dead(c)) return -ENODEV;
  float* base = (float*)((char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8);
  size_t samples = size * io->channels;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    for (size_t i = 0; i < samples; ++i) c->played_sum += base[i];
    c->played_frames += size;
  } else {
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
      for (unsigned ch = 0; ch < io->channels; ++ch) base[f * io->channels + ch] = (float)c->ramp;
      ++c->ramp;
    }
  }
  return (snd_pcm_sframes_t)size;
}

static int clocked_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                                unsigned short* revents) {
  clocked_t* c = io->private_data;
  (void)nfds;
  uint64_t expirations;
  if (pfd[0].revents & POLLIN) {
    ssize_t r = read(c->timer, &expirations, sizeof expirations);
    (void)r;
  }
  if (dead(c)) return -ENODEV;
  *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  return 0;
}

static int clocked_close(snd_pcm_ioplug_t* io) {
  clocked_t* c = io->private_data;
  if (c->count_file != NULL) {
    FILE* f = fopen(c->count_file, "w");
    if (f != NULL) {
      fprintf(f, "%llu %.1f %lu %lu\n", (unsigned long long)c->played_frames, c->played_sum,
              (unsigned long)io->buffer_size, (unsigned long)io->period_size);
      fclose(f);
    }
  }
  close(c->timer);
  free(c->hold_file);
  free(c->gone_file);
  free(c->count_file);
  free(c);
  return 0;
}

static const snd_pcm_ioplug_callback_t clocked_callbacks = {
    .start = clocked_start,
    .stop = clocked_stop,
    .pointer = clocked_pointer,
    .transfer = clocked_transfer,
    .close = clocked_close,
    .prepare = clocked_prepare,
    .poll_revents = clocked_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(mirvel_clocked) {
  snd_config_iterator_t i, next;
  long period_frames = 0;
  const char* hold_file = NULL;
  const char* gone_file = NULL;
  const char* count_file = NULL;
  (void)root;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
      continue;
    if (strcmp(id, "period_frames") == 0) {
      if (snd_config_get_integer(n, &period_frames) < 0) return -EINVAL;
    } else if (strcmp(id, "hold_file") == 0) {
      if (snd_config_get_string(n, &hold_file) < 0) return -EINVAL;
    } else if (strcmp(id, "gone_file") == 0) {
      if (snd_config_get_string(n, &gone_file) < 0) return -EINVAL;
    } else if (strcmp(id, "count_file") == 0) {
      if (snd_config_get_string(n, &count_file) < 0) return -EINVAL;
    } else {
      return -EINVAL;
    }
  }

  if (unplugged(gone_file)) return -ENODEV;
  clocked_t* c = calloc(1, sizeof *c);
  if (c == NULL) return -ENOMEM;
  c->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (c->timer < 0) {
    free(c);
    return -errno;
  }
  c->hold_file = hold_file ? strdup(hold_file) : NULL;
  c->gone_file = gone_file ? strdup(gone_file) : NULL;
  c->count_file = count_file ? strdup(count_file) : NULL;
  c->io.version = SND_PCM_IOPLUG_VERSION;
  c->io.name = "mirvel clocked test card";
  c->io.callback = &clocked_callbacks;
  c->io.private_data = c;
  c->io.poll_fd = c->timer;
  c->io.poll_events = POLLIN;
  c->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
  if (err < 0) {
    close(c->timer);
    free(c->hold_file);
    free(c->gone_file);
    free(c->count_file);
    free(c);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_FLOAT_LE};
  static const unsigned int rates[] = {44100, 48000};
  if ((err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_CHANNELS, 1,
                                             period_frames > 0 ? 1 : 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_RATE, 2, rates)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&c->io);
    return err;
  }
  if (period_frames > 0) {
    unsigned int bytes = (unsigned int)period_frames * 4;
    err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 1, &bytes);
  } else {
    err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  }
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22);
  if (err < 0) {
    snd_pcm_ioplug_delete(&c->io);
    return err;
  }
  *pcmp = c->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(mirvel_clocked)
