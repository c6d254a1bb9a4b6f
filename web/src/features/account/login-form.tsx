import { useForm } from "@tanstack/react-form"
import { toast } from "sonner"
import { Button } from "@/components/ui/button"
import { PageLoader } from "@/components/ui/page-loader"
import { useI18n } from "@/lib/i18n"
import { authClient } from "@/lib/service/auth"
import { submitWith, TextField } from "./form-field"
import { loginSchema } from "./schemas"

/**
 * E-mail sign-in. It never navigates: the service answers a sign-in that names "/" with a
 * redirect, and the auth client then loads "/" as a new page.
 */
export function LoginForm({ onSwitchToSignUp }: { onSwitchToSignUp: () => void }) {
  const { t } = useI18n()
  const { isPending } = authClient.useSession()
  const form = useForm({
    defaultValues: { email: "", password: "" },
    validators: { onSubmit: loginSchema },
    onSubmit: async ({ value }) => {
      try {
        await authClient.signIn.email(
          { email: value.email, password: value.password, callbackURL: "/" },
          {
            onSuccess: () => void toast.success(t("login.success")),
            // One text whatever the service said, so a refusal tells nothing about the account.
            onError: () => void toast.error(t("login.error")),
          },
        )
      } catch {
        // No answer at all (no connection): nothing to tell beyond the button coming back.
      }
    },
  })

  if (isPending) return <PageLoader />

  return (
    <div className="mx-auto mt-10 flex w-full max-w-md flex-col gap-6 p-6">
      <h1 className="text-center text-xl font-bold">{t("login.title")}</h1>
      <form
        className="flex flex-col gap-4"
        onSubmit={submitWith(form)}
      >
        <form.Field name="email">{(field) => <TextField field={field} label="Email" type="email" />}</form.Field>
        <form.Field name="password">{(field) => <TextField field={field} label="Password" type="password" />}</form.Field>
        <form.Subscribe selector={(state) => state.isSubmitting}>
          {(submitting) => (
            <Button type="submit" className="w-full" disabled={submitting}>
              {submitting ? t("login.submitting") : t("login.submit")}
            </Button>
          )}
        </form.Subscribe>
      </form>
      <Button type="button" variant="link" className="mx-auto text-indigo-500" onClick={onSwitchToSignUp}>
        Chưa có tài khoản? Đăng ký ngay
      </Button>
    </div>
  )
}
